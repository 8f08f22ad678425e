// Code pages: the locale's OEM page and the glyph each byte shows.
#include "platform/code_page.h"

#include <gtest/gtest.h>

#include "support/environment.h"

namespace varnel::platform {
namespace {

// Checks the two halves of code page support: picking an OEM page number from a locale name or the
// environment, and mapping a page's bytes to Unicode glyphs and back. CodePageGlyphs is built for
// one page and then asked byte by byte; utf8_encode turns a single code point into bytes. The
// environment test changes variables of the whole process, so its steps depend on their order.
struct LocaleCase {
    const char* locale;
    unsigned code_page;
};

TEST(CodePage, OemPageFollowsTheLocaleLanguage) {
    // The language decides, not the encoding suffix: bg_BG.CP1251 still gives 866, and pl_PL needs
    // no suffix to give 852. Languages without a page of their own here, such as ja, end at 437,
    // as does an empty name.
    const LocaleCase cases[] = {
        {"ru_RU.UTF-8", 866}, {"uk_UA.UTF-8", 866}, {"be_BY", 866},        {"bg_BG.CP1251", 866},
        {"cs_CZ.UTF-8", 852}, {"pl_PL", 852},       {"hu_HU.UTF-8", 852},  {"sq_AL", 852},
        {"de_DE.UTF-8", 850}, {"fr_FR@euro", 850},  {"en_GB.UTF-8", 850},  {"sv_SE", 850},
        {"en_US.UTF-8", 437}, {"C", 437},           {"POSIX", 437},        {"ja_JP.UTF-8", 437},
        {"", 437},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(oem_code_page_for_locale(c.locale), c.code_page) << c.locale;
    }
}

TEST(CodePage, EnvironmentPrefersLcAllThenLcCtypeThenLang) {
    // Each variable names a language with a different page, so the number returned tells which
    // variable was used. Removing the strongest one step by step gives 866, 852, 850 and finally
    // 437.
    test::set_environment("LANG", "de_DE.UTF-8");
    test::set_environment("LC_CTYPE", "pl_PL.UTF-8");
    test::set_environment("LC_ALL", "ru_RU.UTF-8");
    EXPECT_EQ(oem_code_page_from_environment(), 866u);
    test::set_environment("LC_ALL", "");  // set but empty counts as unset
    EXPECT_EQ(oem_code_page_from_environment(), 852u);
    test::unset_environment("LC_CTYPE");
    EXPECT_EQ(oem_code_page_from_environment(), 850u);
    test::unset_environment("LC_ALL");
    test::unset_environment("LANG");
    EXPECT_EQ(oem_code_page_from_environment(), 437u);
}

struct GlyphCase {
    unsigned code_page;
    unsigned char byte;
    char32_t glyph;
};

TEST(CodePage, BytesShowTheirClassicGlyphs) {
    // Low bytes show pictures instead of acting as controls, on the Windows pages too: byte 27 of
    // 1251 is an arrow. Byte 0 shows as a blank, and 0x98, which 1251 leaves undefined, as a
    // question mark.
    const GlyphCase cases[] = {
        {437, 0, U' '},         {437, 1, U'\u263A'},   {437, 30, U'\u25B2'},  {437, 31, U'\u25BC'},
        {437, 127, U'\u2302'},  {437, 'A', U'A'},      {437, 201, U'\u2554'}, {437, 205, U'\u2550'},
        {437, 186, U'\u2551'},  {437, 179, U'\u2502'}, {437, 219, U'\u2588'}, {850, 0x9B, U'\u00F8'},
        {866, 0x80, U'\u0410'}, {852, 0xA5, U'\u0105'}, {1251, 0xC0, U'\u0410'}, {1250, 0x8A, U'\u0160'},
        {1251, 0x98, U'?'},     {1251, 27, U'\u2190'},
    };
    for (const auto& c : cases) {
        CodePageGlyphs page(c.code_page);
        // The cast makes a failure print the byte's number; an unsigned char would be streamed as
        // a character.
        EXPECT_EQ(page.glyph(c.byte), c.glyph) << "page " << c.code_page << " byte " << int(c.byte);
    }
}

TEST(CodePage, NoByteOfAnyPageShowsAsAControlCharacter) {
    for (unsigned code_page : {437u, 850u, 852u, 866u, 1250u, 1251u}) {
        CodePageGlyphs page(code_page);
        // The counter is an int because an unsigned char would wrap from 255 to 0 and never end
        // the loop.
        for (int byte = 0; byte < 256; ++byte) {
            char32_t glyph = page.glyph(static_cast<unsigned char>(byte));
            // The refused ranges are 0x00-0x1F, and 0x7F-0x9F, which holds DEL and the C1
            // controls. 0xA0, the no-break space, is allowed.
            EXPECT_FALSE(glyph < 0x20 || (glyph >= 0x7F && glyph < 0xA0))
                << "page " << code_page << " byte " << byte;
        }
    }
}

TEST(CodePage, UnknownPageFallsBackTo437) {
    CodePageGlyphs page(99999);
    // The object reports the page it really uses, not the one asked for.
    EXPECT_EQ(page.code_page(), 437u);
    EXPECT_EQ(page.glyph(201), U'\u2554');
}

TEST(CodePage, ByteForFindsTheByteOfAGlyph) {
    CodePageGlyphs page(437);
    EXPECT_EQ(page.byte_for(U'a'), 'a');
    EXPECT_EQ(page.byte_for(U'\u00E9'), 0x82);  // é
    // Zero is the answer for a glyph that the page lacks.
    EXPECT_EQ(page.byte_for(U'\u20AC'), 0);     // no euro sign in 437
}

TEST(CodePage, Utf8EncodingOfEachLength) {
    EXPECT_EQ(utf8_encode(U'A'), "A");
    // 0xE9 is 11 101001 in binary: the top two bits join 0xC0 to give C3, the low six join 0x80 to
    // give A9.
    EXPECT_EQ(utf8_encode(U'\u00E9'), "\xC3\xA9");
    EXPECT_EQ(utf8_encode(U'\u2554'), "\xE2\x95\x94");
    EXPECT_EQ(utf8_encode(U'\U0001F600'), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace varnel::platform
