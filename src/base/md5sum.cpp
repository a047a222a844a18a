/*
 * Computes the digest of a file as lower-case hexadecimal text with OpenSSL's EVP interface. The
 * methods of MD5Sum only choose the algorithm; file_digest streams the file block by block through
 * one digest context, so memory use does not grow with the file. A failure at any step gives an
 * absent result, and the smart pointers release the file and the context on each way out.
 */
#include "base/md5sum.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace kest {

namespace {

OptString file_digest(const std::string& filepath, const EVP_MD* algorithm) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(filepath.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), algorithm, nullptr) != 1) return std::nullopt;

  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return std::nullopt;
    // fread comes back short only at the end of the file or on an error, and ferror below tells
    // the two apart. A file of exactly 65536 bytes takes a second read, which returns 0.
    if (n < buffer.size()) break;
  }
  // A digest of part of a file would pass for a wrong checksum; say nothing.
  if (std::ferror(file.get())) return std::nullopt;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf becomes "a", then "f".
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace

OptString MD5Sum::get_md5(const std::string& filepath) { return file_digest(filepath, EVP_md5()); }

OptString MD5Sum::get_sha256(const std::string& filepath) { return file_digest(filepath, EVP_sha256()); }

}  // namespace kest
