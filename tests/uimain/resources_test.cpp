// The installed resources: every dialog validates and holds the names the
// controllers look up; every picture a dialog shows is drawn; every voice
// prompt exists in every theme language in the players' raw format; every
// text exists in every language and the theme's font has its glyphs.
#include "ui_fixture.h"

#include "board.h"
#include "mmsgui.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// One row of dialog_names.txt: the dialog's path below share/script, the name its window must
// have, then the names looked up inside it.
struct DialogNames {
    std::string file, window;
    std::vector<std::string> widgets;
};

// Fields are split on white space, so no name can hold a space. Empty lines and lines starting
// with # are skipped; a row with two fields gives a dialog with no widgets to check.
std::vector<DialogNames> dialogNames()
{
    std::vector<DialogNames> out;
    std::ifstream f(std::string(UI_TEST_DIR) + "/dialog_names.txt");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        DialogNames d;
        ls >> d.file >> d.window;
        std::string w;
        while (ls >> w) d.widgets.push_back(w);
        out.push_back(d);
    }
    return out;
}

// Runs in the source tree's program folder (share/ is relative there).
class InSource : public ::testing::Test {
protected:
    // Both the working directory and the board root point at the source tree, because dialogs are
    // loaded by relative paths such as share/script/x.xml.
    void SetUp() override
    {
        char cwd[4096];
        old = getcwd(cwd, sizeof cwd) ? cwd : "/";
        ASSERT_EQ(chdir(UI_SOURCE), 0);
        board_set_root(UI_SOURCE);
    }
    void TearDown() override
    {
        if (chdir(old.c_str()) != 0) ADD_FAILURE();
    }
    std::string old;
};

// Paths come back relative to UI_SOURCE, in the same form the name test builds for its set, so the
// two can be compared as plain strings. Sorting makes the order of failures repeatable, as
// directory iteration has no fixed order.
std::vector<std::string> dialogFiles()
{
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(std::string(UI_SOURCE) + "/share/script"))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), UI_SOURCE).string());
    std::sort(out.begin(), out.end());
    return out;
}

using Resources = InSource;

TEST_F(Resources, EveryDialogFileValidates)
{
    std::vector<std::string> files = dialogFiles();
    // A floor on the count, so that an empty or half-filled folder cannot pass by giving the loop
    // nothing to check.
    ASSERT_GE(files.size(), 70u);
    for (const auto& f : files) {
        std::string err;
        EXPECT_TRUE(mmsValidateDialog(f, &err)) << err;
        EXPECT_EQ(fs::path(f).extension(), ".xml") << f;
    }
}

TEST_F(Resources, EveryNameTheControllersAskForIsThere)
{
    std::vector<DialogNames> names = dialogNames();
    std::set<std::string> listed;
    MMSDialogManager dm;
    for (const DialogNames& d : names) {
        SCOPED_TRACE(d.file);
        listed.insert("share/script/" + d.file);
        // Stays null when loadDialog throws, so the assertion after the catch ends the test before
        // the pointer is used.
        MMSWindow* w = nullptr;
        try {
            w = dm.loadDialog("share/script/" + d.file);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->getName(), d.window);
        // A listed name may belong to a widget or to a child window; either satisfies the
        // controllers' lookup.
        for (const auto& n : d.widgets) EXPECT_TRUE(w->findWidget(n) || w->findWindow(n)) << n;
        delete w;
    }
    // Nothing under share/script that no controller loads.
    for (const auto& f : dialogFiles()) EXPECT_TRUE(listed.count(f)) << f << " is not in dialog_names.txt";
}

// Attribute values of every element in a dialog.
void attributes(const std::string& file, const std::function<void(const std::string&, const std::string&)>& fn)
{
    // Relative names resolve against the working directory, so callers passing dialogFiles()
    // entries depend on the fixture's chdir. A file that fails to parse ends this call only; the
    // caller's loop goes on with the next file.
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << file;
    std::function<void(xmlNodePtr)> walk = [&](xmlNodePtr n) {
        // Siblings are handled by the loop and children by recursion, so depth of calls follows
        // the nesting of the dialog and not its length.
        for (; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                // xmlGetProp returns an allocated copy, which is freed once the callback has run;
                // the callback gets strings of its own.
                xmlChar* v = xmlGetProp(n, a->name);
                fn((const char*)a->name, v ? (const char*)v : "");
                xmlFree(v);
            }
            walk(n->children);
        }
    };
    walk(xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
}

// Maps key to text for one language file. A file that cannot be read gives an empty map, which
// callers notice as missing keys. Only direct children of the root are read, and a repeated key
// keeps its last text.
std::map<std::string, std::string> texts(int code)
{
    std::map<std::string, std::string> t;
    std::string file = std::string(UI_SOURCE) + "/share/translations/lang_" + std::to_string(code) + ".xml";
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
    if (!doc) return t;
    for (xmlNodePtr n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        xmlChar* k = xmlGetProp(n, (const xmlChar*)"key");
        xmlChar* c = xmlNodeGetContent(n);
        t[(const char*)k] = (const char*)c;
        xmlFree(k);
        xmlFree(c);
    }
    xmlFreeDoc(doc);
    return t;
}

TEST_F(Resources, EveryPictureADialogShowsIsDrawn)
{
    // Counts the attributes checked, so the test fails if the name filter stops matching and
    // nothing is looked at.
    int seen = 0;
    for (const auto& f : dialogFiles())
        attributes(f, [&](const std::string& a, const std::string& v) {
            // The prefix test takes every attribute whose name begins with "image"; "bgimage" does
            // not begin so and needs its own comparison.
            if (a.rfind("image", 0) != 0 && a != "bgimage") return;
            ++seen;
            // A picture may come from the resource folder or straight from the source tree; one of
            // them is enough.
            EXPECT_TRUE(fs::exists(std::string(UI_RES_DIR) + "/" + v) || fs::exists(std::string(UI_SOURCE) + "/" + v))
                << f << ": " << v;
        });
    EXPECT_GT(seen, 100);
    // The loading animation's eight frames and the popups' pictures.
    for (int i = 1; i <= 8; ++i) {
        char p[64];
        snprintf(p, sizeof p, "/share/images/loading/loading%02d.png", i);
        EXPECT_TRUE(fs::exists(UI_RES_DIR + std::string(p))) << p;
    }
    for (const char* p : {"popup/full/file-damage.png", "popup/popup-L/format.png", "popup/full/off-icon.png"})
        EXPECT_TRUE(fs::exists(UI_RES_DIR + std::string("/share/images/") + p)) << p;
}

// Pairs a theme folder with the number of its language file: Korea reads share/themes/Korea and
// lang_1.xml. A new theme needs a row here to be covered by the voice and text tests.
const struct Theme {
    const char* dir;
    int code;
} kThemes[] = {{"default", 2}, {"Korea", 1}, {"Japan", 3}, {"China", 12}, {"Russia", 16}};

TEST_F(Resources, VoicePromptsInEveryThemeLanguage)
{
    // The id is the part before the first tab, or the whole line if it has none.
    std::set<std::string> ids;
    std::ifstream t(std::string(UI_SOURCE) + "/share/voice/prompts.tsv");
    std::string line;
    while (std::getline(t, line))
        if (!line.empty() && line[0] != '#') ids.insert(line.substr(0, line.find('\t')));
    // These ids are named outright because the loop below checks only what the table lists; a row
    // dropped from the table would otherwise go unnoticed.
    for (const char* id : {"001", "003", "004", "005", "006", "007", "008", "009", "010", "011", "012", "013", "014",
                           "024", "036", "038"})
        EXPECT_TRUE(ids.count(id)) << id;
    for (const Theme& th : kThemes)
        for (const auto& id : ids) {
            fs::path p = fs::path(UI_RES_DIR) / "share/themes" / th.dir / "sound" / (id + ".pcm");
            // Fatal, since file_size throws on a missing file.
            ASSERT_TRUE(fs::exists(p)) << p;
            uintmax_t bytes = fs::file_size(p);
            // 16-bit mono at 22,050 Hz: whole samples, a spoken sentence of 0.3 to 15 s.
            EXPECT_EQ(bytes % 2, 0u) << p;
            // At 44,100 bytes a second the limits are 13,230 and 661,500 bytes, both exclusive.
            EXPECT_GT(bytes, 22050u * 2 * 3 / 10) << p;
            EXPECT_LT(bytes, 22050u * 2 * 15) << p;
        }
    for (const char* s : {"waterdrop", "event", "ldws"}) {
        fs::path p = fs::path(UI_RES_DIR) / "share/sound" / (std::string(s) + ".pcm");
        ASSERT_TRUE(fs::exists(p)) << p;
        EXPECT_GT(fs::file_size(p), 1000u);
    }
    EXPECT_TRUE(fs::exists(fs::path(UI_RES_DIR) / "sound/001.pcm"));
}

TEST_F(Resources, EveryTextInEveryLanguageWithItsGlyphs)
{
    // Language 2 is the reference: each theme language must have all its keys, while extra keys
    // elsewhere are allowed.
    std::map<std::string, std::string> english = texts(2);
    ASSERT_GT(english.size(), 100u);
    // Text keys the dialogs show.
    for (const auto& f : dialogFiles())
        attributes(f, [&](const std::string& a, const std::string& v) {
            // Only values shaped like a key are looked up: capitals, digits and underscores, with
            // at least two characters before an underscore. "AB_C" is checked; "OK" is taken as
            // literal text.
            if (a == "text" && std::regex_match(v, std::regex("[A-Z][A-Z0-9_]+_[A-Z0-9_]+"))) {
                EXPECT_TRUE(english.count(v)) << f << ": " << v;
            }
        });
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    for (const Theme& th : kThemes) {
        SCOPED_TRACE(th.dir);
        std::map<std::string, std::string> t = texts(th.code);
        // The count comes first so that operator[] never inserts an empty entry for a missing key
        // into the map walked below.
        for (const auto& [k, v] : english) EXPECT_TRUE(t.count(k) && !t[k].empty()) << k;
        // The theme's font, else the run-control file's.
        std::string font = DEJAVU_FONT;
        // A theme.xml that cannot be opened leaves the string empty, and the default font stays
        // chosen.
        std::ifstream tx(std::string(UI_SOURCE) + "/share/themes/" + th.dir + "/theme.xml");
        std::stringstream ss;
        ss << tx.rdbuf();
        if (ss.str().find("wqy-microhei") != std::string::npos) font = CJK_FONT;
        FT_Face face;
        ASSERT_EQ(FT_New_Face(lib, font.c_str(), 0, &face), 0) << font;
        for (const auto& [k, v] : t) {
            // UTF-8 to code points.
            for (size_t i = 0; i < v.size();) {
                unsigned char c = (unsigned char)v[i];
                // The lead byte gives the length, and the mask keeps its payload bits. For E2 82
                // AC, len is 3 and the mask 0x0F, so cp goes 0x2, 0x82, 0x20AC. The inner loop
                // also stops at the end of the string, so a cut-off sequence is not read past its
                // end.
                int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
                for (int j = 1; j < len && i + j < v.size(); ++j) cp = cp << 6 | ((unsigned char)v[i + j] & 0x3F);
                i += (size_t)len;
                // Only the plain space is exempt; a line break or other control character in a
                // text is looked up like any letter.
                if (cp == ' ') continue;
                // FreeType returns index 0 when the font has no glyph for the code point.
                EXPECT_NE(FT_Get_Char_Index(face, cp), 0u) << k << ": U+" << std::hex << cp << " missing in " << font;
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}

}  // namespace
