// qcrafted <out-dir>: writes the attack set (crafted.hpp), one file per shape.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "crafted.hpp"

// Writes each file of crafted::attack_set into the given directory as "<name>.dcm". Directory
// creation errors are ignored, so a directory that could not be made shows up as a failed write,
// which exits with 1; a wrong argument count exits with 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qcrafted <out-dir>\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const auto& file : crafted::attack_set()) {
    std::ofstream out(dir / (file.name + ".dcm"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
    if (!out) {
      std::cerr << "cannot write " << file.name << "\n";
      return 1;
    }
  }
  return 0;
}
