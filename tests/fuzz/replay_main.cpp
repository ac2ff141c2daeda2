/*
 * A main for the fuzz targets without libFuzzer: feeds every file named on
 * the command line, and every file below every directory named there, to
 * LLVMFuzzerTestOneInput once, in sorted order.  The suite uses it to
 * replay the corpora (seeds and regression inputs) with the ordinary
 * compiler and sanitizers.
 *
 *   replay_main PATH...
 *
 * Exits 0 after the last input; a target that finds a fault aborts, and a
 * run that finds no input at all fails, as it would test nothing.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path &path, std::vector<fs::path> &inputs) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file(ec))
                inputs.push_back(it->path());
        return !ec;
    }
    if (fs::is_regular_file(path, ec)) {
        inputs.push_back(path);
        return true;
    }
    return false;
}

bool read_file(const fs::path &path, std::vector<uint8_t> &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no inputs to replay\n", argv[0]);
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    std::vector<uint8_t> bytes;
    for (const fs::path &input : inputs) {
        if (!read_file(input, bytes)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], input.c_str());
            return 1;
        }
        /* Named first, so that the input behind a crash is on record. */
        std::fprintf(stderr, "replaying %s\n", input.c_str());
        /* A heap block of exactly the input's size lets the sanitizers see
         * reads past its end, as under libFuzzer. */
        auto exact = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    }
    std::fprintf(stderr, "%s: %zu inputs replayed\n", argv[0], inputs.size());
    return 0;
}
