// A child program for the Windows process tests. It reads its command line
// back with the system's own parser (CommandLineToArgvW) and acts on it:
//   args             prints each argument on its own line, in brackets
//   cwd              prints the working directory
//   err TEXT         prints TEXT on standard error
//   exit N           ends with exit code N
//   wait             blocks until its standard input closes or it is ended
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  const std::string what = narrow(argv[1]);
  if (what == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", narrow(argv[i]).c_str());
  } else if (what == "cwd") {
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    std::printf("%s\n", narrow(dir).c_str());
  } else if (what == "err" && argc > 2) {
    std::fprintf(stderr, "%s\n", narrow(argv[2]).c_str());
  } else if (what == "exit" && argc > 2) {
    std::fflush(stdout);
    return std::atoi(narrow(argv[2]).c_str());
  } else if (what == "wait") {
    std::printf("waiting\n");
    std::fflush(stdout);
    char c;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got) {
    }
  }
  std::fflush(stdout);
  return 0;
}
