// Builds argv from the input (words split at zero bytes) and reads it with the option
// scanner and _get_params. Neither may read past a word nor lose one: argv is only
// rearranged, and _json_requested leaves it as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/GetParams.h"
#include "app/Log.h"

namespace {

class NullDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// Each word on the heap with its own end, so that ASan sees a read past it.
std::vector<std::vector<char>> sWords(const uint8_t* data, size_t size)
{
    std::vector<std::vector<char>> words(1);
    for (size_t i = 0; i < size; i++) {
        words.back().push_back(static_cast<char>(data[i]));
        if (data[i] == 0)
            words.emplace_back();
    }
    words.back().push_back('\0');
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // -X activates log packages; the lines are formatted but go nowhere.
    static FILE* sink = fopen("/dev/null", "w");
    Log::SetOutput(sink);
    Log::DeactivatePackage(~0u);

    std::vector<std::vector<char>> words = sWords(data, size);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    std::vector<char*> original = argv;
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    _json_requested(argc, argv.data());
    if (!std::equal(original.begin(), original.end(), argv.begin()))
        abort();

    NullDisplay display;
    Parameters parameters;
    _get_params(display, argc, argv.data(), &parameters);
    std::vector<char*> after(argv.begin(), argv.begin() + argc);
    std::sort(after.begin(), after.end());
    std::sort(original.begin(), original.end());
    if (after != original || argv[argc] != nullptr)
        abort();
    Log::DeactivatePackage(~0u);
    return 0;
}
