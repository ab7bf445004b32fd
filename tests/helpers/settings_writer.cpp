// Test helper: saves an access file again and again, alternating two large
// contents, so a test can kill it at any moment.
#include <cstdlib>
#include <string>

#include "access.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const long rounds = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < rounds; ++i) {
    const std::string pad(60000, i % 2 == 0 ? 'a' : 'b');
    auto file =
        lumacast::parse_access_file(R"({"host":"org.example","hash":"h","pad":")" + pad + "\"}");
    if (!file) {
      return 3;
    }
    file->path = "org.json";
    if (!lumacast::save_imported_access(dir, *file)) {
      return 4;
    }
  }
  return 0;
}
