#include "app/kest_main.h"
#include "os/file_safety.h"

int main() {
  // Everything the server writes (data tree, projects, downloads, logs) is
  // the user's alone.
  kest::file_safety::restrict_new_files();
  return kest::Main::main();
}
