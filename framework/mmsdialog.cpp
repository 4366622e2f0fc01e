// Dialog files, the run-control file, themes and translation tables, all
// XML read with libxml2.
//
// Dialog dialect: the root element is one window (rootwindow, mainwindow,
// popupwindow or childwindow) holding widgets and further child windows.
//   window attrs: name x y w h bgcolor bgimage focusable static_zorder duration
//                 shown (a childwindow inside its parent's file; default true)
//   widgets: label button image textbox progressbar slider input menu
//   widget attrs: name x y w h visible focusable activated selected color
//                 bgcolor selbgcolor data font fontsize align
//                 text (label button textbox input)
//                 image image_p image_s image_sp (button; image also for image)
//                 progress fgcolor (progressbar), position fgcolor (slider)
//                 itemheight (menu, whose <template> holds an item's widgets)
// Unknown elements and attributes, bad numbers and colours and a widget
// name used twice in one window are errors.
#include "mmsinternal.h"

#include "board.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {

// Owns one parsed libxml2 tree and frees it when it goes out of scope. Node pointers taken from
// the tree are valid only while this object lives, so everything kept must be copied out first. It
// is handed on by pointer; a copy would free the same tree twice.
struct XmlDoc {
    xmlDocPtr doc = nullptr;
    ~XmlDoc()
    {
        if (doc) xmlFreeDoc(doc);
    }
};

// Returns a copy of an attribute's value and frees the buffer that xmlGetProp allocated. A missing
// attribute and an empty one both come back as "", so callers that must tell them apart pass
// present.
std::string attr(xmlNodePtr n, const char* name, bool* present = nullptr)
{
    xmlChar* v = xmlGetProp(n, (const xmlChar*)name);
    if (present) *present = v != nullptr;
    if (!v) return "";
    std::string s((const char*)v);
    xmlFree(v);
    return s;
}

// Strict decimal parse with an inclusive range; *out is written only on success, so a default
// placed there beforehand survives a refusal. With lo 4 and hi 200, "16" gives 16, while "16px"
// fails on the leftover text and "3" on the range.
bool parseInt(const std::string& s, int lo, int hi, int* out)
{
    // strtol reads "" as 0 with nothing left over, so without this test an empty value would pass
    // wherever 0 is in range.
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// Accepts exactly true, false, 1 and 0, case-sensitive. The comma expression stores the value and
// then returns true to say the text was understood, so the result is not the flag itself.
bool parseBool(const std::string& s, bool* out)
{
    if (s == "true" || s == "1") return *out = true, true;
    if (s == "false" || s == "0") return *out = false, true;
    return false;
}

// Reads a file through the board seam (relative names stay relative).
bool readDoc(const std::string& filename, XmlDoc* d, std::string* err)
{
    // The resolved path is used only for opening; messages carry the name the caller gave. On
    // every failure *err is filled, so err must not be null.
    std::string path;
    if (!board_resolve(filename, &path)) {
        *err = "refused path " + filename;
        return false;
    }
    struct stat st;
    // Only regular files go on to the parser; a folder or device is reported like a missing file.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = "cannot read " + filename;
        return false;
    }
    // Parser messages are kept off standard error and network access is turned off. The error text
    // is picked up from xmlGetLastError instead and returned through *err.
    d->doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d->doc) {
        const xmlError* e = xmlGetLastError();
        *err = filename + ": malformed XML" + (e && e->message ? std::string(": ") + e->message : "");
        // libxml2 messages usually end in a newline, which would break the one-line log entry.
        if (!err->empty() && err->back() == '\n') err->pop_back();
        return false;
    }
    if (!xmlDocGetRootElement(d->doc)) {
        *err = filename + ": empty document";
        return false;
    }
    return true;
}

// Maps a tag name to its window type; *t is left alone when the tag is not a window. window()
// relies on the false result to treat the element as a widget.
bool isWindowElement(const char* n, MMSWINDOWTYPE* t)
{
    static const struct {
        const char* name;
        MMSWINDOWTYPE type;
    } kinds[] = {{"rootwindow", MMSWINDOWTYPE_ROOTWINDOW},
                 {"mainwindow", MMSWINDOWTYPE_MAINWINDOW},
                 {"popupwindow", MMSWINDOWTYPE_POPUPWINDOW},
                 {"childwindow", MMSWINDOWTYPE_CHILDWINDOW}};
    for (auto& k : kinds)
        if (strcmp(n, k.name) == 0) {
            *t = k.type;
            return true;
        }
    return false;
}

// Turns an XML tree into window and widget states. The methods signal failure by false or null and
// leave the text in err; callers stop at once, so err describes the first problem met. The file
// member only supplies the name at the front of the message.
struct Parser {
    std::string file;
    std::string err;

    bool fail(xmlNodePtr n, const std::string& what)
    {
        err = file + ":" + std::to_string(n ? xmlGetLineNo(n) : 0) + ": " + what;
        return false;
    }

    // Refuses any attribute outside the allowed set, so a misspelt one is an error rather than
    // silently ignored. The later reads depend on this check: they ask for attributes without
    // looking at the element kind again.
    bool checkAttrs(xmlNodePtr n, const std::set<std::string>& allowed)
    {
        for (xmlAttrPtr a = n->properties; a; a = a->next)
            if (!allowed.count((const char*)a->name))
                return fail(n, std::string("unknown attribute \"") + (const char*)a->name + "\" on <" +
                                   (const char*)n->name + ">");
        return true;
    }

    // Overwrites only the sides that are present, so the rectangle keeps its earlier values for
    // the others.
    bool geometry(xmlNodePtr n, MMSFBRectangle* r)
    {
        const char* keys[4] = {"x", "y", "w", "h"};
        int* dst[4] = {&r->x, &r->y, &r->w, &r->h};
        for (int i = 0; i < 4; ++i) {
            bool present;
            std::string v = attr(n, keys[i], &present);
            if (!present) continue;
            // x and y may lie as far as 4096 left of or above the origin, but sizes cannot be
            // negative: x="-10" is accepted, w="-10" fails.
            int lo = i < 2 ? -4096 : 0;
            if (!parseInt(v, lo, 4096, dst[i])) return fail(n, std::string("bad ") + keys[i] + " \"" + v + "\"");
        }
        return true;
    }

    // An absent attribute counts as success and leaves *c as it was; an empty one is present and
    // therefore has to parse. flag() follows the same rule.
    bool colour(xmlNodePtr n, const char* key, MMSFBColor* c)
    {
        bool present;
        std::string v = attr(n, key, &present);
        if (present && !MMSFBColor::parse(v, c)) return fail(n, std::string("bad colour ") + key + " \"" + v + "\"");
        return true;
    }

    bool flag(xmlNodePtr n, const char* key, bool* b)
    {
        bool present;
        std::string v = attr(n, key, &present);
        if (present && !parseBool(v, b)) return fail(n, std::string("bad ") + key + " \"" + v + "\"");
        return true;
    }

    // Builds one widget in steps: the tag picks the class and its extra attributes, checkAttrs
    // refuses the rest, then shared code reads the values. Returns null with err set on the first
    // problem, and the unique_ptr drops the half-built widget. names collects the widget names
    // already used in the enclosing window or menu template.
    std::unique_ptr<MMSWidget> widget(xmlNodePtr n, MMSWindowState* w, std::set<std::string>* names)
    {
        const char* tag = (const char*)n->name;
        std::unique_ptr<MMSWidget> wd;
        // Attributes that every widget kind accepts; each branch below adds its own before the
        // check.
        std::set<std::string> allowed = {"name", "x", "y", "w", "h", "visible", "focusable", "activated",
                                         "selected", "color", "bgcolor", "selbgcolor", "data", "font",
                                         "fontsize", "align"};
        if (!strcmp(tag, "label")) {
            wd.reset(new MMSLabelWidget(w));
            allowed.insert("text");
        } else if (!strcmp(tag, "button")) {
            wd.reset(new MMSButtonWidget(w));
            allowed.insert({"text", "image", "image_p", "image_s", "image_sp"});
        } else if (!strcmp(tag, "image")) {
            wd.reset(new MMSImageWidget(w));
            allowed.insert("image");
        } else if (!strcmp(tag, "textbox")) {
            wd.reset(new MMSTextBoxWidget(w));
            allowed.insert("text");
        } else if (!strcmp(tag, "input")) {
            wd.reset(new MMSInputWidget(w));
            allowed.insert("text");
        } else if (!strcmp(tag, "progressbar")) {
            wd.reset(new MMSProgressBarWidget(w));
            allowed.insert({"progress", "fgcolor"});
        } else if (!strcmp(tag, "slider")) {
            wd.reset(new MMSSliderWidget(w));
            allowed.insert({"position", "fgcolor"});
        } else if (!strcmp(tag, "menu")) {
            wd.reset(new MMSMenuWidget(w));
            allowed.insert("itemheight");
        } else {
            fail(n, std::string("unknown element <") + tag + ">");
            return nullptr;
        }
        if (!checkAttrs(n, allowed)) return nullptr;
        wd->name = attr(n, "name");
        // Unnamed widgets are exempt, so there can be several of them. insert() reports false in
        // second when the name is already in the set.
        if (!wd->name.empty() && names && !names->insert(wd->name).second) {
            fail(n, "widget name \"" + wd->name + "\" used twice");
            return nullptr;
        }
        if (!geometry(n, &wd->geom)) return nullptr;
        // Each call writes only when the attribute is present, so the values set by the widget's
        // constructor act as the defaults.
        if (!flag(n, "visible", &wd->visible) || !flag(n, "focusable", &wd->focusable) ||
            !flag(n, "activated", &wd->activated) || !flag(n, "selected", &wd->selected))
            return nullptr;
        if (!colour(n, "color", &wd->textColor) || !colour(n, "bgcolor", &wd->bgColor) ||
            !colour(n, "selbgcolor", &wd->selBgColor) || !colour(n, "fgcolor", &wd->fgColor))
            return nullptr;
        wd->data = attr(n, "data");
        // Read for every kind of widget without a test on the tag: checkAttrs has already refused
        // text where it is not allowed, so those widgets just get an empty string. The same holds
        // for the image attributes below.
        wd->text = attr(n, "text");
        wd->font = attr(n, "font");
        bool present;
        std::string v = attr(n, "fontsize", &present);
        if (present && !parseInt(v, 4, 200, &wd->fontSize)) {
            fail(n, "bad fontsize \"" + v + "\"");
            return nullptr;
        }
        v = attr(n, "align", &present);
        if (present) {
            if (v == "left") wd->align = MMSALIGNMENT_LEFT;
            else if (v == "center") wd->align = MMSALIGNMENT_CENTER;
            else if (v == "right") wd->align = MMSALIGNMENT_RIGHT;
            else {
                fail(n, "bad align \"" + v + "\"");
                return nullptr;
            }
        }
        // Slot order is fixed: 0 is image, 1 image_p, 2 image_s, 3 image_sp. An absent picture
        // leaves its slot as an empty string.
        wd->images[0] = attr(n, "image");
        wd->images[1] = attr(n, "image_p");
        wd->images[2] = attr(n, "image_s");
        wd->images[3] = attr(n, "image_sp");
        // Both names fill the same progress field, from 0 to 100. They cannot compete, because the
        // progress bar allows only the first and the slider only the second.
        for (const char* key : {"progress", "position"}) {
            v = attr(n, key, &present);
            if (present && !parseInt(v, 0, 100, &wd->progress)) {
                fail(n, std::string("bad ") + key + " \"" + v + "\"");
                return nullptr;
            }
        }
        // A menu is the one widget with element children. The cast relies on the "menu" branch
        // above having created an MMSMenuWidget.
        if (wd->type == MMSWIDGETTYPE_MENU) {
            auto* m = static_cast<MMSMenuWidget*>(wd.get());
            v = attr(n, "itemheight", &present);
            if (present && !parseInt(v, 1, 4096, &m->itemHeight)) {
                fail(n, "bad itemheight \"" + v + "\"");
                return nullptr;
            }
            for (xmlNodePtr c = n->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE) continue;
                // Fails on an element of another name and also on a second template, which is
                // recognised by itemTemplate being set already.
                if (strcmp((const char*)c->name, "template") != 0 || m->itemTemplate) {
                    fail(c, "a menu holds one <template>");
                    return nullptr;
                }
                if (!checkAttrs(c, {"h"})) return nullptr;
                // Container for the template's widgets, carrying the MENUITEM type that no tag in
                // the dialect produces.
                struct Item : MMSWidget {
                    explicit Item(MMSWindowState* w) : MMSWidget(MMSWIDGETTYPE_MENUITEM, w) {}
                };
                std::unique_ptr<MMSWidget> item(new Item(w));
                v = attr(c, "h", &present);
                if (present && !parseInt(v, 1, 4096, &item->geom.h)) {
                    fail(c, "bad h \"" + v + "\"");
                    return nullptr;
                }
                // The template has its own name set, so a widget in it may share a name with one
                // in the window around the menu, but not with a sibling in the template.
                std::set<std::string> itemNames;
                for (xmlNodePtr cc = c->children; cc; cc = cc->next) {
                    if (cc->type != XML_ELEMENT_NODE) continue;
                    // Recursive call: template children pass the same checks as widgets placed
                    // directly in a window. They belong to the same window state w, while parent
                    // points to the item that owns them.
                    auto child = widget(cc, w, &itemNames);
                    if (!child) return nullptr;
                    child->parent = item.get();
                    item->children.push_back(std::move(child));
                }
                m->itemTemplate = std::move(item);
            }
        } else {
            // Only elements are refused here; whitespace, text and comments between the tags are
            // skipped without an error.
            for (xmlNodePtr c = n->children; c; c = c->next)
                if (c->type == XML_ELEMENT_NODE) {
                    fail(c, std::string("<") + tag + "> holds no elements");
                    return nullptr;
                }
        }
        return wd;
    }

    // Builds a window state with its widgets and, by recursion, its nested child windows. Any
    // failure below gives null all the way up, so a partly read window is never returned. Names
    // are checked per window: a child window starts with an empty set and may reuse names from its
    // parent.
    std::shared_ptr<MMSWindowState> window(xmlNodePtr n, MMSWINDOWTYPE t)
    {
        auto s = std::make_shared<MMSWindowState>();
        s->type = t;
        if (!checkAttrs(n, {"name", "x", "y", "w", "h", "bgcolor", "bgimage", "focusable", "static_zorder",
                            "duration", "shown"}))
            return nullptr;
        // A child window written inside its parent's file shows with it
        // unless it says otherwise; a window of its own file starts hidden.
        bool inFile = n->parent && n->parent->type == XML_ELEMENT_NODE;
        s->shown = inFile;
        // The value is parsed even for a root window, so a bad one is still an error there,
        // although the next line then sets shown to false regardless.
        if (!flag(n, "shown", &s->shown)) return nullptr;
        if (!inFile) s->shown = false;
        s->name = attr(n, "name");
        if (s->name.empty()) {
            fail(n, "a window needs a name");
            return nullptr;
        }
        if (!geometry(n, &s->geom) || !colour(n, "bgcolor", &s->bgColor) ||
            !flag(n, "focusable", &s->focusable) || !flag(n, "static_zorder", &s->staticZOrder))
            return nullptr;
        s->bgImage = attr(n, "bgimage");
        bool present;
        std::string v = attr(n, "duration", &present);
        int d = 0;
        // Up to 86400 is accepted. Without the attribute d stays 0, and the lower bound of 0 keeps
        // the cast to unsigned from wrapping.
        if (present && !parseInt(v, 0, 86400, &d)) {
            fail(n, "bad duration \"" + v + "\"");
            return nullptr;
        }
        s->duration = (unsigned)d;
        std::set<std::string> names;
        for (xmlNodePtr c = n->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            MMSWINDOWTYPE ct;
            if (isWindowElement((const char*)c->name, &ct)) {
                // Root, main and popup windows may only stand at the top of a file; nested inside
                // another window they are an error.
                if (ct != MMSWINDOWTYPE_CHILDWINDOW) {
                    fail(c, "only a <childwindow> sits inside a window");
                    return nullptr;
                }
                auto child = window(c, ct);
                if (!child) return nullptr;
                // The parent owns the child through a shared_ptr while the child points back with
                // a plain pointer, so the two do not keep each other alive.
                child->parent = s.get();
                s->children.push_back(child);
                continue;
            }
            auto w = widget(c, s.get(), &names);
            if (!w) return nullptr;
            s->widgets.push_back(std::move(w));
        }
        return s;
    }
};

// Parses a dialog file. Throws on a missing or malformed file; null with no
// window in it.
std::shared_ptr<MMSWindowState> parseDialog(const std::string& filename, std::string* err)
{
    XmlDoc d;
    if (!readDoc(filename, &d, err)) throw MMSDialogManagerError(*err);
    xmlNodePtr root = xmlDocGetRootElement(d.doc);
    MMSWINDOWTYPE t;
    if (!isWindowElement((const char*)root->name, &t)) {
        *err = filename + ": no window element";
        return nullptr;
    }
    Parser p;
    p.file = filename;
    auto s = p.window(root, t);
    if (!s) {
        *err = p.err;
        throw MMSDialogManagerError(p.err);
    }
    return s;
}

// Declared ahead because makeFacades needs it, while its body has to wait for the declaration of
// mmsAdoptWindow outside this namespace.
MMSWindow* adopt(std::shared_ptr<MMSWindowState> s);

// Facades for the children a file defines, so findWindow can return them.
void makeFacades(MMSWindowState* s)
{
    for (auto& c : s->children) {
        adopt(c);
        c->facadeOwnedByParent = true;
        makeFacades(c.get());
    }
}

}  // namespace

// MMSWindow's constructor is private to keep windows coming from dialogs.
MMSWindow* mmsAdoptWindow(std::shared_ptr<MMSWindowState> s);

namespace {
MMSWindow* adopt(std::shared_ptr<MMSWindowState> s) { return mmsAdoptWindow(std::move(s)); }
}  // namespace

// Parses the file and throws the result away, folding the thrown error and the null result into
// one false. No window is adopted and nothing is logged; error may be null when only the verdict
// matters.
bool mmsValidateDialog(const std::string& filename, std::string* error)
{
    std::string err;
    try {
        auto s = parseDialog(filename, &err);
        if (!s) {
            if (error) *error = err;
            return false;
        }
    } catch (const MMSDialogManagerError& e) {
        if (error) *error = e.what();
        return false;
    }
    return true;
}

MMSDialogManager::MMSDialogManager(bool) {}
MMSDialogManager::~MMSDialogManager() = default;

namespace {
// A dialog that does not parse is logged either way; a throw still reaches the caller.
std::shared_ptr<MMSWindowState> parseLogged(const std::string& filename)
{
    std::string err;
    try {
        std::shared_ptr<MMSWindowState> s = parseDialog(filename, &err);
        if (!s) mmsLog("dialog", "%s", err.c_str());
        return s;
    } catch (...) {
        mmsLog("dialog", "%s", err.c_str());
        throw;
    }
}
}  // namespace

// Parses first, without the UI lock, so file reading does not hold up other users of the lock.
// Returns null for a file without a window and throws for one that does not parse; in both cases
// root keeps its earlier value.
MMSWindow* MMSDialogManager::loadDialog(const std::string& filename, MMSTheme*)
{
    std::shared_ptr<MMSWindowState> s = parseLogged(filename);
    if (!s) return nullptr;
    // A top-level window has no parent, so a file written as a childwindow is loaded as a main
    // window. This has to come before the layer is chosen from the type.
    if (s->type == MMSWINDOWTYPE_CHILDWINDOW) s->type = MMSWINDOWTYPE_MAINWINDOW;
    MMSWindow* w = adopt(s);
    {
        MMSUiGuard g(mmsUiLock());
        makeFacades(s.get());
        // Without a window manager the window is still created and returned, but it is put in no
        // layer.
        if (MMSWm* wm = mmsWm()) wm->layers[mmsLayerOf(s->type)].push_back(s);
    }
    // The most recently loaded dialog becomes the default parent for loadChildDialog.
    root = w;
    return w;
}

MMSWindow* MMSDialogManager::loadChildDialog(const std::string& filename, MMSTheme*, MMSWindow* parent)
{
    // An explicit parent wins; otherwise the last window from loadDialog is used. With neither,
    // the call fails before the file is touched.
    MMSWindow* p = parent ? parent : root;
    if (!p) {
        mmsLog("dialog", "%s: no root window to load a child under", filename.c_str());
        return nullptr;
    }
    std::shared_ptr<MMSWindowState> s = parseLogged(filename);
    if (!s) return nullptr;
    // Whatever window element the file holds, it is treated as a child from here on.
    s->type = MMSWINDOWTYPE_CHILDWINDOW;
    MMSWindow* w = adopt(s);
    MMSUiGuard g(mmsUiLock());
    makeFacades(s.get());
    // Tested under the lock, in the same locked stretch as the attachment below, so the parent's
    // state cannot be marked deleted between the two by code that also takes the lock.
    if (p->state->deleted) {
        delete w;
        return nullptr;
    }
    s->parent = p->state.get();
    p->state->children.push_back(s);
    return w;
}

// ---- run-control file

bool mmsApplyOption(const std::string& opt, MMSConfig* cfg)
{
    const std::string pre = "--disko:";
    if (opt.compare(0, pre.size(), pre) != 0) return false;
    // The first '=' separates key and value, so a value may itself contain further '=' characters.
    size_t eq = opt.find('=');
    if (eq == std::string::npos) return false;
    std::string key = opt.substr(pre.size(), eq - pre.size()), v = opt.substr(eq + 1);
    int n;
    if (key == "config") return true;  // taken by mmsInit itself
    // When the number does not parse, the condition fails and control runs down to the final
    // return false, just as for an unknown key.
    if (key == "xres" && parseInt(v, 1, 4096, &n)) return cfg->xres = n, true;
    if (key == "yres" && parseInt(v, 1, 4096, &n)) return cfg->yres = n, true;
    if (key == "pixelformat") {
        if (v == "ARGB") return cfg->pixelformat = MMSFB_PF_ARGB, true;
        if (v == "RGB16") return cfg->pixelformat = MMSFB_PF_RGB16, true;
        return false;
    }
    if (key == "output" && (v == "fb" || v == "png" || v == "headless")) return cfg->output = v, true;
    if (key == "snapshot" && !v.empty()) return cfg->snapshot = v, true;
    if (key == "fbdevice") return cfg->fbdevice = v, true;
    if (key == "inputdevice") return cfg->inputdevice = v, true;
    if (key == "theme") return cfg->theme = v, true;
    if (key == "themepath") return cfg->themepath = v, true;
    if (key == "translationpath") return cfg->translationpath = v, true;
    if (key == "language" && parseInt(v, 0, 1000, &n)) return cfg->language = n, true;
    if (key == "font") return cfg->font = v, true;
    if (key == "fontsize" && parseInt(v, 4, 200, &n)) return cfg->fontsize = n, true;
    return false;
}

// <diskorc>
//   <graphics xres yres pixelformat="ARGB|RGB16" output="fb|png|headless" device snapshot/>
//   <input device/>  <theme name path/>  <language code path/>
//   <font file size color/>
// </diskorc>
bool mmsParseConfig(const std::string& path, MMSConfig* cfg, std::string* err)
{
    XmlDoc d;
    if (!readDoc(path, &d, err)) return false;
    xmlNodePtr root = xmlDocGetRootElement(d.doc);
    if (strcmp((const char*)root->name, "diskorc") != 0) {
        *err = path + ": root element is not <diskorc>";
        return false;
    }
    Parser p;
    p.file = path;
    for (xmlNodePtr n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char* tag = (const char*)n->name;
        bool ok = true;
        // Rewrites an attribute as an option string: size="20" on <font> becomes
        // "--disko:fontsize=20". The test on ok makes later calls do nothing once something has
        // failed, which keeps the first message. A present but empty attribute is still passed on.
        auto opt = [&](const char* a, const char* key) {
            bool present;
            std::string v = attr(n, a, &present);
            if (present && ok && !mmsApplyOption(std::string("--disko:") + key + "=" + v, cfg))
                ok = p.fail(n, std::string("bad ") + a + " \"" + v + "\"");
        };
        if (!strcmp(tag, "graphics")) {
            // ok has to be set before the opt calls, because the lambda reads it by reference and
            // skips its work after a failed attribute check.
            ok = p.checkAttrs(n, {"xres", "yres", "pixelformat", "output", "device", "snapshot"});
            opt("xres", "xres"), opt("yres", "yres"), opt("pixelformat", "pixelformat");
            opt("output", "output"), opt("device", "fbdevice"), opt("snapshot", "snapshot");
        } else if (!strcmp(tag, "input")) {
            ok = p.checkAttrs(n, {"device"});
            opt("device", "inputdevice");
        } else if (!strcmp(tag, "theme")) {
            ok = p.checkAttrs(n, {"name", "path"});
            opt("name", "theme"), opt("path", "themepath");
        } else if (!strcmp(tag, "language")) {
            ok = p.checkAttrs(n, {"code", "path"});
            opt("code", "language"), opt("path", "translationpath");
        } else if (!strcmp(tag, "font")) {
            ok = p.checkAttrs(n, {"file", "size", "color"});
            opt("file", "font"), opt("size", "fontsize");
            // Colour has no key in mmsApplyOption, so it is parsed directly. The guard keeps an
            // earlier failure from being overwritten by a good colour.
            if (ok) ok = p.colour(n, "color", &cfg->textcolor);
        } else {
            ok = p.fail(n, std::string("unknown element <") + tag + ">");
        }
        if (!ok) {
            *err = p.err;
            return false;
        }
    }
    return true;
}

// ---- themes and translations

namespace {

// Holds the current theme and the translation table together. The loaders replace its contents
// under the UI lock, and the readers that return copies take the same lock.
struct ThemeState {
    std::string name = "default";
    std::string dir;  // "share/themes/default/"
    MMSTheme theme{"default"};
    int lang = 2;
    std::map<std::string, std::string> texts;
};
// Built on first use, so it does not depend on the order in which static objects of different
// source files are initialised.
ThemeState& themeState()
{
    static ThemeState t;
    return t;
}

}  // namespace

// Returns a copy made under the lock, so a later theme change cannot alter it. It is empty until a
// loadTheme call has succeeded.
std::string mmsThemeDir()
{
    MMSUiGuard g(mmsUiLock());
    return themeState().dir;
}

// Gathers everything from disk into local variables first and then switches over in one locked
// step, so a missing folder leaves the current theme untouched. A faulty theme.xml is only logged:
// the theme still loads, with the font settings from the run-control values.
bool MMSThemeManager::loadTheme(const std::string& name)
{
    MMSWm* wm = mmsWm();
    std::string base = wm ? wm->cfg.themepath : "share/themes";
    // The name must be a single folder name, since it is joined into a path: "a/b" or ".." would
    // point outside the theme's own place under base.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
    std::string dir = base + "/" + name + "/";
    std::string real;
    struct stat st;
    if (!board_resolve(dir, &real) || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        mmsLog("theme", "no theme folder %s", dir.c_str());
        return false;
    }
    // Optional theme.xml: <theme font="" fontsize="" textcolor=""/>
    std::string themeXml = dir + "theme.xml";
    std::string rx;
    // Starts from the rc values and not from wm->cfg, which the previous loadTheme may have
    // overwritten; otherwise one theme's font would carry over into the next theme that sets none.
    std::string font = wm ? wm->rcFont : "";
    int fontsize = wm ? wm->rcFontsize : 16;
    MMSFBColor textcolor = wm ? wm->rcTextcolor : MMSFBColor(255, 255, 255, 255);
    if (board_resolve(themeXml, &rx) && stat(rx.c_str(), &st) == 0 && wm) {
        XmlDoc d;
        std::string err;
        if (readDoc(themeXml, &d, &err)) {
            xmlNodePtr r = xmlDocGetRootElement(d.doc);
            bool present;
            std::string v = attr(r, "font", &present);
            if (present) font = v;
            v = attr(r, "fontsize", &present);
            int n;
            // More lenient than the dialog parser: a number that is bad or out of range is ignored
            // and the run-control size stays.
            if (present && parseInt(v, 4, 200, &n)) fontsize = n;
            MMSFBColor c;
            // An absent attribute arrives as "", which parse() refuses, so no separate test for
            // presence is needed.
            if (MMSFBColor::parse(attr(r, "textcolor"), &c)) textcolor = c;
        } else {
            mmsLog("theme", "%s", err.c_str());
        }
    }
    {
        MMSUiGuard g(mmsUiLock());
        ThemeState& t = themeState();
        // The window manager draws with these under the same lock.
        if (wm) {
            wm->cfg.font = font;
            wm->cfg.fontsize = fontsize;
            wm->cfg.textcolor = textcolor;
        }
        t.name = name;
        t.dir = dir;
        t.theme = MMSTheme(name);
        // Cleared in the same locked step that changes the folder, before the redraw is requested.
        mmsPictureCacheClear();
    }
    mmsRequestRedraw();
    return true;
}

std::string MMSThemeManager::getCurrentTheme()
{
    MMSUiGuard g(mmsUiLock());
    return themeState().name;
}

MMSTheme* MMSThemeManager::getTheme() { return &themeState().theme; }

// Loads the table for a language code, for example base + "/lang_2.xml" for code 2. The code and
// the table are replaced even when the file is missing or malformed: the table is then empty,
// translate() gives back its keys, and the result is false. A missing file is not logged, a
// malformed one is.
bool MMSTranslator::setTargetLang(int code)
{
    MMSWm* wm = mmsWm();
    std::string base = wm ? wm->cfg.translationpath : "share/translations";
    std::string file = base + "/lang_" + std::to_string(code) + ".xml";
    std::map<std::string, std::string> texts;
    XmlDoc d;
    std::string err;
    std::string real;
    struct stat st;
    bool have = board_resolve(file, &real) && stat(real.c_str(), &st) == 0;
    if (have) {
        if (!readDoc(file, &d, &err)) {
            mmsLog("translator", "%s", err.c_str());
            have = false;
        } else {
            // <translation><text key="K">value</text>...</translation>
            for (xmlNodePtr n = xmlDocGetRootElement(d.doc)->children; n; n = n->next) {
                if (n->type != XML_ELEMENT_NODE || strcmp((const char*)n->name, "text") != 0) continue;
                xmlChar* c = xmlNodeGetContent(n);
                // When a key occurs twice the last entry wins, and a <text> without a key is
                // stored under "".
                texts[attr(n, "key")] = c ? (const char*)c : "";
                if (c) xmlFree(c);
            }
        }
    }
    {
        MMSUiGuard g(mmsUiLock());
        themeState().lang = code;
        // Swapping keeps the locked stretch short: the old table ends up in the local map and is
        // freed on return, after the lock has been released.
        themeState().texts.swap(texts);
    }
    mmsRequestRedraw();
    return have;
}

int MMSTranslator::getTargetLang()
{
    MMSUiGuard g(mmsUiLock());
    return themeState().lang;
}

// An unknown key is returned as it is, so untranslated text still shows something. The result is a
// copy, since a reference into the table could dangle once setTargetLang swaps it.
std::string MMSTranslator::translate(const std::string& key)
{
    MMSUiGuard g(mmsUiLock());
    auto& t = themeState().texts;
    auto it = t.find(key);
    return it == t.end() ? key : it->second;
}
