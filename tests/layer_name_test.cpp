/*
 * Checks varnock::cleanName, which edits a null-terminated string in place, against a table of
 * samples, against the byte values 1 to 255, and with a null pointer. The first two checks pass
 * through a by-value copy, so the literals themselves are not written to.
 */
#include "names/layer_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string clean(std::string text) {
    varnock::cleanName(text.data());
    return text;
}

TEST(CleanName, ReplacesExactlyTheNineBytes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"plain name_1.v2", "plain name_1.v2"},
        {"\\/*?:<>\"|", "_________"},
        {"walls/front:", "walls_front_"},
        {"a||b", "a__b"},
        {"\x81\\\xfe|", "\x81_\xfe_"},  // trail bytes of a double-byte character too
    };
    for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(CleanName, LeavesEveryOtherByteValue) {
    std::string all;
    // Zero is left out because it would end the C string early. Value b sits at index b - 1, hence
    // the i + 1 in the failure message.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::string cleaned = clean(all);
    ASSERT_EQ(cleaned.size(), all.size());
    const std::string invalid = "\\/*?:<>\"|";
    for (std::size_t i = 0; i < all.size(); ++i) {
        char expected = invalid.find(all[i]) != std::string::npos ? '_' : all[i];
        EXPECT_EQ(cleaned[i], expected) << "byte " << i + 1;
    }
}

TEST(CleanName, NullTextIsLeftAlone) { varnock::cleanName(nullptr); }

}  // namespace
