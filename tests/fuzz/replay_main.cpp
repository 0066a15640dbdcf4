// The seed replay of every fuzz target, which ctest runs in every build:
// each argument is a seed file or a directory of them, fed once to the
// target's LLVMFuzzerTestOneInput. --suffix=.eml keeps only the files of a
// directory that end so (a fixture directory also holds its README).
// libFuzzer builds leave this file out and bring their own main.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv)
{
    std::string suffix;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--suffix=", 0) == 0) {
            suffix = arg.substr(9);
            continue;
        }
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file() && (suffix.empty() || e.path().extension() == suffix))
                    paths.push_back(e.path());
        } else {
            paths.emplace_back(arg);
        }
        for (const auto& p : paths) {
            std::ifstream in(p, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++files;
        }
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
