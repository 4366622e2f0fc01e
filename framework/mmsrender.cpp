// Drawing: surfaces, pictures (PNG, GIF), fonts and the composition of
// every shown window into the screen frame.
#include "mmsinternal.h"

#include "board.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

// ---- surfaces

static cairo_format_t cairoFormat(MMSFBSurfacePixelFormat pf)
{
    // Values other than RGB16 map to ARGB32, so callers that take a format from outside check it
    // before coming here.
    return pf == MMSFB_PF_RGB16 ? CAIRO_FORMAT_RGB16_565 : CAIRO_FORMAT_ARGB32;
}

// A refused size or format, or a failed allocation, leaves cs null and both dimensions 0. Nothing
// is thrown, so isValid() is the way to tell; the drawing methods then return false.
MMSFBSurface::MMSFBSurface(int w, int h, MMSFBSurfacePixelFormat pf) : format(pf)
{
    if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || (pf != MMSFB_PF_RGB16 && pf != MMSFB_PF_ARGB)) {
        mmsLog("surface", "refused %dx%d format %d", w, h, (int)pf);
        return;
    }
    // cairo hands back an error surface rather than null when it cannot allocate, hence the status
    // test. The error surface still has to be destroyed.
    cairo_surface_t* s = cairo_image_surface_create(cairoFormat(pf), w, h);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return;
    }
    cs = s;
    width = w;
    height = h;
}

MMSFBSurface::~MMSFBSurface()
{
    if (cs) cairo_surface_destroy((cairo_surface_t*)cs);
}

// The new surface is complete before the old one is released, so a failed resize leaves size and
// pixels as they were. Pointers obtained from data() before a successful resize are dead
// afterwards.
bool MMSFBSurface::resize(int w, int h)
{
    if (!cs || w <= 0 || h <= 0 || w > 8192 || h > 8192) return false;
    cairo_surface_t* n = cairo_image_surface_create(cairoFormat(format), w, h);
    if (cairo_surface_status(n) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(n);
        return false;
    }
    cairo_t* cr = cairo_create(n);
    // SOURCE copies alpha along with colour. Growing 100x50 to 200x50 keeps the old picture in the
    // left half and leaves the right half transparent, or black in RGB16.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, (cairo_surface_t*)cs, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy((cairo_surface_t*)cs);
    cs = n;
    width = w;
    height = h;
    return true;
}

bool MMSFBSurface::clear(const MMSFBColor& c)
{
    if (!cs) return false;
    cairo_t* cr = cairo_create((cairo_surface_t*)cs);
    // With cairo's default OVER operator a transparent colour would change nothing; SOURCE
    // overwrites the pixels, alpha included.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return true;
}

// Nearest-neighbour stretch of a cairo source rectangle to a destination
// rectangle, replacing the destination pixels.
static void stretch(cairo_surface_t* dst, cairo_surface_t* src, const MMSFBRectangle& s, const MMSFBRectangle& d)
{
    // Also keeps the divisions below from meeting a zero. stretchBlit() and blit() still return
    // true for such an empty rectangle; they just draw nothing.
    if (s.w <= 0 || s.h <= 0 || d.w <= 0 || d.h <= 0) return;
    cairo_t* cr = cairo_create(dst);
    cairo_rectangle(cr, d.x, d.y, d.w, d.h);
    cairo_clip(cr);
    // Moves the origin to the destination corner, scales, then shifts the source so that its
    // corner falls on that origin. With s = (10,0,20,20) and d = (100,50,40,40) the scale is 2:
    // source column 10 lands on 100 and column 29 on 138 and 139.
    cairo_translate(cr, d.x, d.y);
    cairo_scale(cr, (double)d.w / s.w, (double)d.h / s.h);
    cairo_set_source_surface(cr, src, -s.x, -s.y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // Samples that fall outside the source surface repeat its edge pixel. Without this they would
    // read as transparent, and SOURCE would write that into the destination.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
}

// Copies the wanted part of the caller's buffer into a temporary cairo surface and stretches that,
// so the buffer is only read and is not needed after the return. Bad arguments are refused before
// any pixel is touched.
bool MMSFBSurface::stretchBlitBuffer(const void* buf, int pitch, MMSFBSurfacePixelFormat pf, int w, int h,
                                     const MMSFBRectangle* src, const MMSFBRectangle* dst)
{
    if (!cs || !buf || w <= 0 || h <= 0) return false;
    // 0 marks an unsupported format. The pitch may exceed the row's pixels, as with padded rows,
    // but not fall short: 800 RGB16 pixels need at least 1600 bytes. The product is taken in 64
    // bits so a huge width cannot wrap it.
    int bpp = pf == MMSFB_PF_RGB16 ? 2 : pf == MMSFB_PF_ARGB ? 4 : 0;
    if (!bpp || (int64_t)pitch < (int64_t)w * bpp) return false;
    MMSFBRectangle s = src ? *src : MMSFBRectangle(0, 0, w, h);
    // Written so that no sum can wrap past the buffer's edge.
    if (s.x < 0 || s.y < 0 || s.w <= 0 || s.h <= 0 || s.x > w || s.y > h || s.w > w - s.x || s.h > h - s.y)
        return false;
    // The destination needs no range check like the source's: cairo drops whatever falls outside
    // the surface.
    MMSFBRectangle d = dst ? *dst : MMSFBRectangle(0, 0, width, height);
    cairo_format_t cf = cairoFormat(pf);
    int stride = cairo_format_stride_for_width(cf, s.w);
    // cairo wants its own row alignment: copy the source rectangle.
    cairo_surface_t* tmp = cairo_image_surface_create(cf, s.w, s.h);
    if (cairo_surface_status(tmp) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(tmp);
        return false;
    }
    // cairo requires a flush before its pixels are touched directly and mark_dirty after they were
    // written.
    cairo_surface_flush(tmp);
    unsigned char* td = cairo_image_surface_get_data(tmp);
    // The row length cairo really uses. It can exceed the pixel bytes: three RGB16 pixels take 6
    // bytes in a row of 8.
    stride = cairo_image_surface_get_stride(tmp);
    const unsigned char* sb = (const unsigned char*)buf;
    // Source and target rows advance by different strides, so they are copied one by one. With s.x
    // = 10, s.y = 2, a pitch of 1600 and 2 bytes per pixel, the first row starts at byte 2 * 1600
    // + 20 = 3220.
    for (int y = 0; y < s.h; ++y) memcpy(td + (size_t)y * stride, sb + (size_t)(s.y + y) * pitch + (size_t)s.x * bpp, (size_t)s.w * bpp);
    cairo_surface_mark_dirty(tmp);
    stretch((cairo_surface_t*)cs, tmp, MMSFBRectangle(0, 0, s.w, s.h), d);
    cairo_surface_destroy(tmp);
    return true;
}

bool MMSFBSurface::stretchBlit(MMSFBSurface* from, const MMSFBRectangle* src, const MMSFBRectangle* dst)
{
    if (!cs || !from || !from->cs) return false;
    MMSFBRectangle s = src ? *src : MMSFBRectangle(0, 0, from->width, from->height);
    MMSFBRectangle d = dst ? *dst : MMSFBRectangle(0, 0, width, height);
    stretch((cairo_surface_t*)cs, (cairo_surface_t*)from->cs, s, d);
    return true;
}

// The destination takes the source rectangle's size, which makes the scale in stretch() exactly 1.
// Parts that hang over this surface's edge are cut off.
bool MMSFBSurface::blit(MMSFBSurface* from, const MMSFBRectangle* src, int x, int y)
{
    if (!cs || !from || !from->cs) return false;
    MMSFBRectangle s = src ? *src : MMSFBRectangle(0, 0, from->width, from->height);
    stretch((cairo_surface_t*)cs, (cairo_surface_t*)from->cs, s, MMSFBRectangle(x, y, s.w, s.h));
    return true;
}

// The flush makes pending cairo drawing visible in memory. Rows lie stride() bytes apart, and the
// pointer lasts until resize() or the destructor.
const unsigned char* MMSFBSurface::data()
{
    if (!cs) return nullptr;
    cairo_surface_flush((cairo_surface_t*)cs);
    return cairo_image_surface_get_data((cairo_surface_t*)cs);
}

int MMSFBSurface::stride() { return cs ? cairo_image_surface_get_stride((cairo_surface_t*)cs) : 0; }

// ---- pictures

namespace {

// A picture: one frame, or a GIF animation's frames with their delays.
struct Picture {
    // Owned by the picture and released in its destructor. frames and delays run in parallel:
    // delays[i] is how long frames[i] shows, and total is the sum of the delays.
    std::vector<cairo_surface_t*> frames;
    std::vector<int> delays;  // ms per frame
    int total = 0;
    ~Picture()
    {
        for (auto* f : frames) cairo_surface_destroy(f);
    }
};

std::map<std::string, std::unique_ptr<Picture>>& pictureCache()
{
    static std::map<std::string, std::unique_ptr<Picture>> c;
    return c;
}

// Follows symbolic links; folders and devices do not count as files.
bool isFile(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every frame of a GIF as ARGB32, each drawn over the canvas the frames
// before it left (disposal 2 clears the frame's area afterwards).
std::unique_ptr<Picture> loadGif(const std::string& path)
{
    int err = 0;
    GifFileType* g = DGifOpenFileName(path.c_str(), &err);
    if (!g) return nullptr;
    // Size and frame count are bounded before the canvas and one full-size surface per frame are
    // allocated. At least one image is required, so callers may use frames[0] unasked.
    if (DGifSlurp(g) != GIF_OK || g->ImageCount < 1 || g->SWidth <= 0 || g->SHeight <= 0 ||
        g->SWidth > 4096 || g->SHeight > 4096 || g->ImageCount > 256) {
        DGifCloseFile(g, &err);
        return nullptr;
    }
    auto pic = std::make_unique<Picture>();
    // Starts fully transparent and lives across the loop, since a GIF frame may cover only part of
    // the screen and rely on what is already there.
    std::vector<uint32_t> canvas((size_t)g->SWidth * g->SHeight, 0);
    for (int f = 0; f < g->ImageCount; ++f) {
        SavedImage* im = &g->SavedImages[f];
        // A frame's own colour table takes precedence over the file's global one.
        ColorMapObject* cmap = im->ImageDesc.ColorMap ? im->ImageDesc.ColorMap : g->SColorMap;
        // Reset for each frame, so a frame without a control block has no transparent colour, is
        // not cleared afterwards and shows for 100 ms.
        int transparent = -1, disposal = 0, delay = 100;
        for (int i = 0; i < im->ExtensionBlockCount; ++i) {
            ExtensionBlock* e = &im->ExtensionBlocks[i];
            if (e->Function == GRAPHICS_EXT_FUNC_CODE && e->ByteCount >= 4) {
                // Bit 0 of the flags byte says whether byte 3 names a transparent colour; bits 2
                // to 4 hold the disposal. Flags of 0x09 mean both a transparent colour and
                // disposal 2.
                if (e->Bytes[0] & 1) transparent = (unsigned char)e->Bytes[3];
                disposal = (e->Bytes[0] >> 2) & 7;
                // The delay is stored low byte first in hundredths of a second: bytes 0x0A, 0x00
                // give 10, hence 100 ms.
                int cs = (unsigned char)e->Bytes[1] | ((unsigned char)e->Bytes[2] << 8);
                delay = cs > 1 ? cs * 10 : 100;  // browsers' rule for 0 and 1
            }
        }
        const GifImageDesc& id = im->ImageDesc;
        for (int y = 0; y < id.Height; ++y) {
            int sy = id.Top + y;
            // A frame may be placed partly outside the logical screen; those rows and columns are
            // skipped so the canvas index stays in range.
            if (sy < 0 || sy >= g->SHeight) continue;
            for (int x = 0; x < id.Width; ++x) {
                int sx = id.Left + x;
                if (sx < 0 || sx >= g->SWidth) continue;
                int idx = im->RasterBits[(size_t)y * id.Width + x];
                // A skipped pixel keeps what earlier frames left on the canvas, which is how
                // transparency works between frames.
                if (idx == transparent || !cmap || idx >= cmap->ColorCount) continue;
                GifColorType c = cmap->Colors[idx];
                // Pixels are either fully opaque or zero, so the values are already in the
                // premultiplied form cairo's ARGB32 expects.
                canvas[(size_t)sy * g->SWidth + sx] = 0xff000000u | ((uint32_t)c.Red << 16) | ((uint32_t)c.Green << 8) | c.Blue;
            }
        }
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, g->SWidth, g->SHeight);
        cairo_surface_flush(s);
        unsigned char* d = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < g->SHeight; ++y) memcpy(d + (size_t)y * stride, &canvas[(size_t)y * g->SWidth], (size_t)g->SWidth * 4);
        cairo_surface_mark_dirty(s);
        pic->frames.push_back(s);
        pic->delays.push_back(delay);
        pic->total += delay;
        // Done after the frame was copied out: the frame itself shows its pixels, and only the
        // next one starts with this area empty.
        if (disposal == 2)
            for (int y = std::max(0, id.Top); y < std::min(g->SHeight, id.Top + id.Height); ++y)
                for (int x = std::max(0, id.Left); x < std::min(g->SWidth, id.Left + id.Width); ++x)
                    canvas[(size_t)y * g->SWidth + x] = 0;
    }
    DGifCloseFile(g, &err);
    return pic;
}

// Returns a picture owned by the cache, or null. Both callers hold the UI lock, which guards the
// cache. Entries are keyed by the path as requested, so a different theme folder has no effect on
// a path already looked up until mmsPictureCacheClear() runs.
Picture* findPicture(const std::string& path)
{
    auto& cache = pictureCache();
    auto it = cache.find(path);
    if (it != cache.end()) return it->second.get();
    // The theme's own copy of a picture wins over the common one.
    std::string real, themed;
    std::string dir = mmsThemeDir();
    // The folder and the path are joined as they are, with no separator added.
    if (!dir.empty() && board_resolve(dir + path, &themed) && isFile(themed)) real = themed;
    else if (!board_resolve(path, &real) || !isFile(real)) real.clear();
    std::unique_ptr<Picture> pic;
    if (!real.empty()) {
        size_t n = real.size();
        // The suffix is compared without regard to case; everything else is read as PNG.
        bool gif = n > 4 && strcasecmp(real.c_str() + n - 4, ".gif") == 0;
        if (gif) pic = loadGif(real);
        else {
            cairo_surface_t* s = cairo_image_surface_create_from_png(real.c_str());
            if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) cairo_surface_destroy(s);
            else {
                pic = std::make_unique<Picture>();
                pic->frames.push_back(s);
                // total stays 0 for a still picture, which mmsPictureAt() takes as not animated.
                pic->delays.push_back(0);
            }
        }
    }
    if (!pic) mmsLog("picture", "cannot load %s", path.c_str());
    Picture* raw = pic.get();
    cache[path] = std::move(pic);  // a failure is remembered too: logged once
    return raw;
}

}  // namespace

void mmsPictureCacheClear()
{
    MMSUiGuard g(mmsUiLock());
    // Drops the cache's hold on its surfaces. Pointers handed out by mmsPicture() and
    // mmsPictureAt() are borrowed, so they must not be used beyond the UI lock under which they
    // were fetched.
    pictureCache().clear();
}

cairo_surface_t* mmsPicture(const std::string& path)
{
    if (path.empty()) return nullptr;
    MMSUiGuard g(mmsUiLock());
    Picture* p = findPicture(path);
    return p ? p->frames[0] : nullptr;
}

cairo_surface_t* mmsPictureAt(const std::string& path, uint64_t nowMs, int* untilNextMs)
{
    if (path.empty()) return nullptr;
    MMSUiGuard g(mmsUiLock());
    Picture* p = findPicture(path);
    if (!p) return nullptr;
    if (p->frames.size() < 2 || p->total <= 0) return p->frames[0];
    // The position in the endlessly repeating loop. With delays 100, 50 and 200 and nowMs = 1170,
    // t is 1170 % 350 = 120; the first frame takes off 100, and 20 is below 50, so the second
    // frame shows with 30 ms left.
    int t = (int)(nowMs % (uint64_t)p->total);
    for (size_t i = 0; i < p->frames.size(); ++i) {
        if (t < p->delays[i]) {
            int left = p->delays[i] - t;
            // Keeps the smallest remainder over several calls, so one variable can collect the
            // earliest frame change of a whole screen. 0 counts as not set yet.
            if (untilNextMs && (*untilNextMs <= 0 || left < *untilNextMs)) *untilNextMs = left;
            return p->frames[i];
        }
        t -= p->delays[i];
    }
    return p->frames.back();
}

// ---- fonts

namespace {

struct Fonts {
    FT_Library lib = nullptr;
    // Keyed by font file name. The FreeType face is null where the fontconfig fallback is in use.
    std::map<std::string, std::pair<FT_Face, cairo_font_face_t*>> faces;
};
Fonts& fonts()
{
    static Fonts f;
    return f;
}

}  // namespace

// The returned face belongs to this cache: callers must not destroy it, and it lasts until
// mmsFontsRelease().
cairo_font_face_t* mmsFontFace(const std::string& fileIn)
{
    MMSUiGuard g(mmsUiLock());
    MMSWm* wm = mmsWm();
    std::string file = fileIn.empty() && wm ? wm->cfg.font : fileIn;
    Fonts& f = fonts();
    auto it = f.faces.find(file);
    if (it != f.faces.end()) return it->second.second;
    // A failed start leaves lib null, so both file attempts below are skipped and the fallback is
    // used. The next file not yet cached tries again.
    if (!f.lib && FT_Init_FreeType(&f.lib) != 0) f.lib = nullptr;
    FT_Face face = nullptr;
    cairo_font_face_t* cf = nullptr;
    // The font file as the board has it (under the board root), else as
    // named, else whatever fontconfig offers for DejaVu Sans.
    std::string onBoard;
    bool found = false;
    if (f.lib && board_resolve(file, &onBoard) && isFile(onBoard)) found = FT_New_Face(f.lib, onBoard.c_str(), 0, &face) == 0;
    if (!found && f.lib && isFile(file)) found = FT_New_Face(f.lib, file.c_str(), 0, &face) == 0;
    if (found) {
        cf = cairo_ft_font_face_create_for_ft_face(face, 0);
    } else {
        mmsLog("font", "cannot load %s, using the fontconfig sans face", file.c_str());
        cf = cairo_toy_font_face_create("DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        face = nullptr;
    }
    // The fallback is stored under the requested name as well, so a missing font is searched for
    // and logged once until the fonts are released.
    f.faces[file] = {face, cf};
    return cf;
}

void mmsFontsRelease()
{
    MMSUiGuard g(mmsUiLock());
    Fonts& f = fonts();
    for (auto& kv : f.faces) {
        // The cairo face uses the FreeType face without owning it, so it goes first; the library
        // goes last because the faces belong to it. With lib null again, a later mmsFontFace()
        // starts afresh.
        cairo_font_face_destroy(kv.second.second);
        if (kv.second.first) FT_Done_Face(kv.second.first);
    }
    f.faces.clear();
    if (f.lib) FT_Done_FreeType(f.lib);
    f.lib = nullptr;
}

// ---- composition

namespace {

void setColour(cairo_t* cr, const MMSFBColor& c)
{
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void fillRect(cairo_t* cr, const MMSFBRectangle& r, const MMSFBColor& c)
{
    // Fully transparent means no fill; that is the default background of windows and widgets.
    if (!c.a) return;
    setColour(cr, c);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
}

// Time of the frame being composed, and how soon an animation needs the
// next one.
uint64_t composeNow = 0;
// mmsCompose() resets both values under the UI lock, and each drawPicture() lets mmsPictureAt()
// lower this one to the nearest frame change.
int nextFrameMs = 0;

// Stretches the picture to fill the rectangle without keeping its proportions: 100x50 drawn into
// 200x200 is scaled by 2 across and 4 down. Its alpha blends over what is already drawn.
void drawPicture(cairo_t* cr, const std::string& path, const MMSFBRectangle& r)
{
    cairo_surface_t* p = mmsPictureAt(path, composeNow, &nextFrameMs);
    if (!p || r.w <= 0 || r.h <= 0) return;
    int pw = cairo_image_surface_get_width(p), ph = cairo_image_surface_get_height(p);
    if (pw <= 0 || ph <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    cairo_translate(cr, r.x, r.y);
    cairo_scale(cr, (double)r.w / pw, (double)r.h / ph);
    cairo_set_source_surface(cr, p, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
    cairo_restore(cr);
}

void prepareFont(cairo_t* cr, MMSWidget* w, MMSWm* wm)
{
    cairo_set_font_face(cr, mmsFontFace(w->font));
    cairo_set_font_size(cr, w->fontSize > 0 ? w->fontSize : (wm ? wm->cfg.fontsize : 16));
}

void drawText(cairo_t* cr, MMSWidget* w, const std::string& raw, const MMSFBRectangle& r, MMSWm* wm)
{
    if (raw.empty()) return;
    // Looked up at each drawing, so a language change shows with the next composition without
    // touching the widgets.
    std::string t = MMSTranslator::translate(raw);
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    prepareFont(cr, w, wm);
    cairo_text_extents_t te;
    cairo_font_extents_t fe;
    cairo_text_extents(cr, t.c_str(), &te);
    cairo_font_extents(cr, &fe);
    double x = r.x;
    // A text 80 wide in a box of 200 starts 60 from the left when centred and 120 when
    // right-aligned. A text wider than the box starts left of it and is cut by the clip.
    if (w->align == MMSALIGNMENT_CENTER) x = r.x + (r.w - te.x_advance) / 2;
    else if (w->align == MMSALIGNMENT_RIGHT) x = r.x + r.w - te.x_advance;
    // Centres the font's line height rather than the text's own outline, so the baseline does not
    // depend on the letters. Height 40, ascent 15 and descent 5 put it at 10 + 15 = 25 below the
    // top.
    double y = r.y + (r.h - (fe.ascent + fe.descent)) / 2 + fe.ascent;
    setColour(cr, w->textColor);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, t.c_str());
    cairo_restore(cr);
}

// Word-wrapped text from the top of the rectangle.
void drawWrapped(cairo_t* cr, MMSWidget* w, const MMSFBRectangle& r, MMSWm* wm)
{
    std::string t = MMSTranslator::translate(w->text);
    if (t.empty()) return;
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    prepareFont(cr, w, wm);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    setColour(cr, w->textColor);
    double y = r.y + fe.ascent;
    std::string line;
    size_t i = 0;
    // Draws one line at the current baseline and moves down by the font's line height. There is no
    // check for the bottom; the clip cuts surplus lines.
    auto flush = [&](const std::string& l) {
        cairo_text_extents_t te;
        cairo_text_extents(cr, l.c_str(), &te);
        double x = r.x;
        if (w->align == MMSALIGNMENT_CENTER) x = r.x + (r.w - te.x_advance) / 2;
        else if (w->align == MMSALIGNMENT_RIGHT) x = r.x + r.w - te.x_advance;
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, l.c_str());
        y += fe.height;
    };
    // Takes one word per round. A newline as the last character leaves i equal to the size, which
    // still yields a valid empty word and ends the loop.
    while (i <= t.size()) {
        size_t sp = t.find_first_of(" \n", i);
        std::string word = t.substr(i, sp == std::string::npos ? std::string::npos : sp - i);
        std::string cand = line.empty() ? word : line + " " + word;
        cairo_text_extents_t te;
        cairo_text_extents(cr, cand.c_str(), &te);
        // A full line is drawn and the word that did not fit starts the next. At 10 units per
        // character in a box of 70, "one two six" breaks after "one two". The test for an empty
        // line lets an overlong word stand alone, clipped, instead of drawing a blank line before
        // it.
        if (te.x_advance > r.w && !line.empty()) {
            flush(line);
            line = word;
        } else {
            line = cand;
        }
        if (sp == std::string::npos) break;
        // Two newlines in a row flush an empty line, which leaves a blank row.
        if (t[sp] == '\n') {
            flush(line);
            line.clear();
        }
        i = sp + 1;
    }
    if (!line.empty()) flush(line);
    cairo_restore(cr);
}

// ox and oy are the screen position of the container, either the window or the enclosing menu or
// item, because widget geometry is relative to it.
void drawWidget(cairo_t* cr, MMSWidget* w, int ox, int oy, MMSWm* wm)
{
    if (!w->visible) return;
    MMSFBRectangle r(ox + w->geom.x, oy + w->geom.y, w->geom.w, w->geom.h);
    // Without a selection colour of its own, a selected widget keeps its normal background.
    fillRect(cr, r, (w->selected && w->selBgColor.a) ? w->selBgColor : w->bgColor);
    switch (w->type) {
    case MMSWIDGETTYPE_LABEL:
    case MMSWIDGETTYPE_INPUT:
        drawText(cr, w, w->text, r, wm);
        break;
    case MMSWIDGETTYPE_BUTTON: {
        auto* b = static_cast<MMSButtonWidget*>(w);
        drawPicture(cr, b->getCurrentImage(), r);
        drawText(cr, w, w->text, r, wm);
        break;
    }
    case MMSWIDGETTYPE_IMAGE:
        drawPicture(cr, w->images[0], r);
        break;
    case MMSWIDGETTYPE_TEXTBOX:
        drawWrapped(cr, w, r, wm);
        break;
    case MMSWIDGETTYPE_PROGRESSBAR:
        // Multiplying before dividing keeps the integer arithmetic from collapsing to 0: a width
        // of 150 at 33 percent gives 4950 / 100 = 49.
        fillRect(cr, MMSFBRectangle(r.x, r.y, r.w * w->progress / 100, r.h), w->fgColor);
        break;
    case MMSWIDGETTYPE_SLIDER: {
        // The knob is as wide as the shorter side, and only the remaining width is travelled. In
        // 200x20 the knob is 20 wide: 50 percent puts it at 90, and 100 percent at 180, flush with
        // the right edge.
        int knob = r.h < r.w ? r.h : r.w;
        int x = r.x + (r.w - knob) * w->progress / 100;
        fillRect(cr, MMSFBRectangle(x, r.y, knob, r.h), w->fgColor);
        break;
    }
    case MMSWIDGETTYPE_MENU:
    case MMSWIDGETTYPE_MENUITEM: {
        cairo_save(cr);
        cairo_rectangle(cr, r.x, r.y, r.w, r.h);
        cairo_clip(cr);
        // Recurses through menu, items and their widgets, each level passing its own corner as
        // origin. The clips intersect, so an item's contents never spill out of the menu.
        for (auto& c : w->children) drawWidget(cr, c.get(), r.x, r.y, wm);
        cairo_restore(cr);
        break;
    }
    }
}

// Draws a window and, by recursion, its child windows, from back to front: colour, picture,
// widgets, children. Children are placed relative to this window and clipped to it, and a hidden
// window hides them too.
void drawWindow(cairo_t* cr, MMSWindowState* s, int px, int py, MMSWm* wm)
{
    if (!s->shown || s->deleted) return;
    int ox = px + s->geom.x, oy = py + s->geom.y;
    MMSFBRectangle r(ox, oy, s->geom.w, s->geom.h);
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    fillRect(cr, r, s->bgColor);
    // A surface given by the program takes precedence over a picture path.
    if (s->bgSurface) {
        int sw = cairo_image_surface_get_width(s->bgSurface), sh = cairo_image_surface_get_height(s->bgSurface);
        cairo_save(cr);
        cairo_translate(cr, r.x, r.y);
        cairo_scale(cr, (double)r.w / sw, (double)r.h / sh);
        cairo_set_source_surface(cr, s->bgSurface, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
        cairo_restore(cr);
    } else if (!s->bgImage.empty()) {
        drawPicture(cr, s->bgImage, r);
    }
    for (auto& w : s->widgets) drawWidget(cr, w.get(), ox, oy, wm);
    for (auto& c : s->children) drawWindow(cr, c.get(), ox, oy, wm);
    cairo_restore(cr);
}

}  // namespace

void mmsCompose(MMSWm* wm)
{
    // Held for the whole composition: window lists, widgets and borrowed picture surfaces must not
    // change while they are drawn, and composeNow and nextFrameMs are shared.
    MMSUiGuard g(mmsUiLock());
    composeNow = mmsMonotonicMs();
    nextFrameMs = 0;
    cairo_t* cr = cairo_create(wm->frame);
    // Erases the previous frame, which would otherwise show through wherever no window covers it.
    // OVER is then restored so that windows blend with those beneath.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // Null when no such window is set or it is gone; then the loops below skip nothing.
    auto top = wm->toplevel.lock();
    for (auto& layer : wm->layers) {
        for (auto& s : layer)
            if (s != top) drawWindow(cr, s.get(), 0, 0, wm);
        // Drawn last within its own layer only, so later layers still cover it. A child window is
        // left to its parent's drawing, which keeps its position and clip right.
        if (top && !top->parent && std::find(layer.begin(), layer.end(), top) != layer.end())
            drawWindow(cr, top.get(), 0, 0, wm);
    }
    cairo_destroy(cr);
    cairo_surface_flush(wm->frame);
    // Turns the remaining time into a clock time: composed at 5000 with 30 ms left gives 5030. 0
    // says no visible animation needs another frame.
    wm->animationDueMs = nextFrameMs > 0 ? composeNow + (uint64_t)nextFrameMs : 0;
}
