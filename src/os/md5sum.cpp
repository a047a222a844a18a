/*
 * Computes the MD5 or SHA-256 digest of a file by feeding it to a Digest in 64 KiB blocks; the two
 * public methods differ only in the algorithm they pass, and a failed open, read or update gives
 * no value.
 */
#include "os/md5sum.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "os/digest.h"

namespace kest {

namespace {

OptString file_digest(const std::string& filepath, DigestAlgorithm algorithm) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(filepath.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  Digest digest(algorithm);

  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && !digest.update(buffer.data(), n)) return std::nullopt;
    // A short block means end of file or a read error; the check after the loop tells them apart.
    if (n < buffer.size()) break;
  }
  // A digest of part of a file would pass for a wrong checksum; say nothing.
  if (std::ferror(file.get())) return std::nullopt;
  return digest.finish();
}

}  // namespace

OptString MD5Sum::get_md5(const std::string& filepath) { return file_digest(filepath, DigestAlgorithm::kMd5); }

OptString MD5Sum::get_sha256(const std::string& filepath) { return file_digest(filepath, DigestAlgorithm::kSha256); }

}  // namespace kest
