// Text from files: strict UTF-8 and printable quoting.
#include "audioio/text.h"

#include <gtest/gtest.h>

#include <string>

namespace krel::audioio {
namespace {

// Strict UTF-8: overlong forms, surrogates, values past U+10FFFF and cut
// sequences are no text (an overlong "\xC0\xAF" once became "/").
TEST(FileText, Utf8IsCheckedStrictlyAndRepairedBySequence) {
    const struct Case {
        std::string text;
        bool valid;
        std::string repaired;  // with "#" for U+FFFD
        size_t replaced;
    } cases[] = {
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", 0},
        {"caf\xE9 latin1", false, "caf# latin1", 1},
        {"a\xC0\xAF"
         "b",
         false, "a#b", 1},                                  // overlong '/'
        {"\xE0\x80\xAF", false, "#", 1},                    // overlong, three bytes
        {"\xED\xA0\x80", false, "#", 1},                    // a surrogate
        {"\xF4\x90\x80\x80", false, "#", 1},                // past U+10FFFF
        {"ab\xE2\x82", false, "ab#", 1},                    // cut at the end
        {std::string("one\0two", 7), false, "one#two", 1},  // a NUL splits nothing
        {"\x80\x80x", false, "#x", 1},                      // stray continuation bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.text));
        EXPECT_EQ(utf8_valid(c.text), c.valid);
        size_t replaced = 99;
        std::string repaired = utf8_repaired(c.text, &replaced);
        EXPECT_EQ(replaced, c.replaced);
        for (size_t at; (at = repaired.find("\xEF\xBF\xBD")) != std::string::npos;)
            repaired.replace(at, 3, "#");
        EXPECT_EQ(repaired, c.repaired);
    }
    EXPECT_EQ(printable(std::string("\0'\\\xE5 ok\x1B", 8)), "\\x00'\\x5C\\xE5 ok\\x1B");
    EXPECT_EQ(printable("G\xC3\xA9nero\n", true), "G\xC3\xA9nero\\x0A");
}

}  // namespace
}  // namespace krel::audioio
