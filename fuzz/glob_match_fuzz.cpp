// File-name patterns from the portal's "get_multi_file" tasks: the input is a pattern, a line feed,
// then a name. Matching never fails on a well-formed pattern, and a pattern without wildcards or
// escapes matches exactly itself.

#include "agent/tasks/files/glob.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = tarvelon::fuzz::bytesOf(data, size);
    const std::size_t split = input.find('\n');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view name = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const auto wellFormed = tarvelon::agent::globMatch(pattern, "");
    const auto matched = tarvelon::agent::globMatch(pattern, name);
    tarvelon::fuzz::require(wellFormed.has_value() == matched.has_value());
    if (pattern.find_first_of("*?[\\") == std::string_view::npos) {
        tarvelon::fuzz::require(matched && *matched == (pattern == name));
    }
    return 0;
}
