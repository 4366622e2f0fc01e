// Draws the user interface's pictures from pictures.txt into a folder:
// one line a picture, "kind width height path [colour] [symbol]". All
// pictures share one look: dark rounded panels, a light rim, flat symbols.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Turns a text list into PNG files, one cairo surface per accepted line. main reads the line, hex
// turns its colour into channel fractions from 0 to 1, and panel, symbol or a plain disc is
// painted before the surface is saved. panel and symbol build outlines with rounded, which only
// adds to the current path and leaves filling or stroking to its caller. No state passes from one
// picture to the next except the count, and the first line that fails ends the run with the
// earlier files already written.
struct Rgb {
    double r, g, b;
};

// Takes RRGGBB with or without the leading #. "#2a3f5f" gives 42/255, 63/255 and 95/255, about
// 0.16, 0.25 and 0.37. Parsing stops at the first character that is not a hex digit, so a word
// such as "home" yields 0, which is black.
Rgb hex(const std::string& s)
{
    unsigned v = (unsigned)strtoul(s.c_str() + (s[0] == '#'), nullptr, 16);
    return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}

void rounded(cairo_t* cr, double x, double y, double w, double h, double r)
{
    // Without a new sub-path, cairo would draw a line from any current point to the start of the
    // first arc. The straight edges come from cairo joining one arc's end to the next one's start,
    // and the closing call adds the left edge.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
}

void panel(cairo_t* cr, int w, int h, Rgb c, double alpha)
{
    double r = std::min(w, h) * 0.18;
    // The outline sits 1 pixel inside the picture because the 2 pixel rim is centred on it, so the
    // rim just reaches the border without being cut off.
    rounded(cr, 1, 1, w - 2, h - 2, r);
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
    // Lighter at the top, darker at the bottom. Cairo clamps channels above 1, so a channel over
    // 0.8 simply saturates here.
    cairo_pattern_add_color_stop_rgba(p, 0, c.r * 1.25, c.g * 1.25, c.b * 1.25, alpha);
    cairo_pattern_add_color_stop_rgba(p, 1, c.r * 0.7, c.g * 0.7, c.b * 0.7, alpha);
    cairo_set_source(cr, p);
    // The path is kept because the rim is stroked along the same outline.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(p);
    cairo_set_source_rgba(cr, 0.85, 0.9, 1.0, 0.8);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
}

void text(cairo_t* cr, const std::string& t, double cx, double cy, double size)
{
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, t.c_str(), &e);
    // Centres the visible ink, not the advance box. With width 20, x_bearing 2 and cx 50 the
    // origin is 38, so the ink runs from 40 to 60.
    cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, cy - e.height / 2 - e.y_bearing);
    cairo_show_text(cr, t.c_str());
}

// Flat symbols drawn in a unit square (0..1), white on the panel.
void symbol(cairo_t* cr, const std::string& s, int w, int h, Rgb c)
{
    // The square takes 80% of the shorter side and is centred. A 100 x 60 picture gives u = 48, ox
    // = 26 and oy = 6. Line widths and font sizes below are in the same units, so 0.08 becomes
    // 3.84 pixels.
    double u = std::min(w, h) * 0.8, ox = (w - u) / 2, oy = (h - u) / 2;
    cairo_save(cr);
    cairo_translate(cr, ox, oy);
    cairo_scale(cr, u, u);
    cairo_set_line_width(cr, 0.08);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgb(cr, 1, 1, 1);
    auto card = [&] {
        cairo_move_to(cr, 0.25, 0.1), cairo_line_to(cr, 0.65, 0.1), cairo_line_to(cr, 0.78, 0.23);
        cairo_line_to(cr, 0.78, 0.9), cairo_line_to(cr, 0.25, 0.9), cairo_close_path(cr);
        cairo_stroke(cr);
        for (int i = 0; i < 3; ++i) cairo_rectangle(cr, 0.33 + i * 0.12, 0.18, 0.06, 0.14);
        cairo_fill(cr);
    };
    // Leaves the red as the current source, so callers draw it after their white parts.
    auto cross = [&](double x, double y, double r) {
        cairo_set_source_rgb(cr, 1, 0.35, 0.3);
        cairo_move_to(cr, x - r, y - r), cairo_line_to(cr, x + r, y + r);
        cairo_move_to(cr, x + r, y - r), cairo_line_to(cr, x - r, y + r);
        cairo_stroke(cr);
    };
    if (s == "back") {
        cairo_move_to(cr, 0.65, 0.2), cairo_line_to(cr, 0.3, 0.5), cairo_line_to(cr, 0.65, 0.8);
        cairo_stroke(cr);
    } else if (s == "home") {
        cairo_move_to(cr, 0.15, 0.5), cairo_line_to(cr, 0.5, 0.18), cairo_line_to(cr, 0.85, 0.5);
        cairo_move_to(cr, 0.28, 0.42), cairo_line_to(cr, 0.28, 0.82), cairo_line_to(cr, 0.72, 0.82);
        cairo_line_to(cr, 0.72, 0.42);
        cairo_stroke(cr);
    } else if (s == "card") {
        card();
    } else if (s == "cardx") {
        card();
        cross(0.52, 0.62, 0.14);
    } else if (s == "cardq") {
        card();
        text(cr, "?", 0.52, 0.62, 0.4);
    } else if (s == "cardwarn" || s == "warn") {
        cairo_move_to(cr, 0.5, 0.12), cairo_line_to(cr, 0.9, 0.85), cairo_line_to(cr, 0.1, 0.85);
        cairo_close_path(cr);
        cairo_stroke(cr);
        text(cr, "!", 0.5, 0.6, 0.4);
    } else if (s == "format") {
        card();
        cairo_arc(cr, 0.52, 0.6, 0.14, 0.3, 2 * M_PI - 0.3);
        cairo_stroke(cr);
    } else if (s == "folder") {
        cairo_move_to(cr, 0.1, 0.3), cairo_line_to(cr, 0.4, 0.3), cairo_line_to(cr, 0.48, 0.38);
        cairo_line_to(cr, 0.9, 0.38), cairo_line_to(cr, 0.9, 0.8), cairo_line_to(cr, 0.1, 0.8);
        cairo_close_path(cr);
        cairo_stroke(cr);
    } else if (s == "power" || s == "reboot") {
        // The ring stays open for 0.6 radians on either side of the top, where the upright bar
        // passes through.
        cairo_arc(cr, 0.5, 0.55, 0.3, -M_PI / 2 + 0.6, 1.5 * M_PI - 0.6);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.5, 0.12), cairo_line_to(cr, 0.5, 0.5);
        cairo_stroke(cr);
        if (s == "reboot") cross(0.82, 0.2, 0.08);
    } else if (s == "camera" || s == "cameraoff") {
        rounded(cr, 0.12, 0.3, 0.55, 0.42, 0.06);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.67, 0.45), cairo_line_to(cr, 0.88, 0.33), cairo_line_to(cr, 0.88, 0.69);
        cairo_line_to(cr, 0.67, 0.57);
        cairo_stroke(cr);
        if (s == "cameraoff") cross(0.4, 0.51, 0.16);
    } else if (s.rfind("spin", 0) == 0) {
        int frame = atoi(s.c_str() + 4), n = 8;
        for (int i = 0; i < n; ++i) {
            // Dot number frame is opaque and the opacity falls with increasing i, wrapping round.
            // For spin3, dot 3 has alpha 1, dot 4 about 0.89 and dot 2 about 0.26. Adding 2 * n
            // keeps the remainder from going negative for frames up to 16.
            double a = 2 * M_PI * i / n, fade = ((i - frame + 2 * n) % n) / (double)n;
            cairo_set_source_rgba(cr, 1, 1, 1, 0.15 + 0.85 * (1 - fade));
            cairo_arc(cr, 0.5 + 0.33 * cos(a), 0.5 + 0.33 * sin(a), 0.07, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    } else if (s.rfind("text:", 0) == 0) {
        text(cr, s.substr(5), 0.5, 0.5, 0.34);
    } else if (s == "mic" || s == "micoff") {
        // The radius is half the width, so the ends become half circles.
        rounded(cr, 0.38, 0.12, 0.24, 0.44, 0.12);
        cairo_stroke(cr);
        cairo_arc(cr, 0.5, 0.45, 0.24, 0.15, M_PI - 0.15);
        cairo_move_to(cr, 0.5, 0.69), cairo_line_to(cr, 0.5, 0.86);
        cairo_stroke(cr);
        if (s == "micoff") cross(0.5, 0.5, 0.3);
    } else if (s == "gps") {
        cairo_arc(cr, 0.5, 0.38, 0.22, 0, 2 * M_PI);
        cairo_stroke(cr);
        cairo_move_to(cr, 0.3, 0.5), cairo_line_to(cr, 0.5, 0.88), cairo_line_to(cr, 0.7, 0.5);
        cairo_stroke(cr);
    } else if (s == "lane" || s == "laneleft" || s == "laneright") {
        cairo_move_to(cr, 0.38, 0.12), cairo_line_to(cr, 0.15, 0.88);
        cairo_move_to(cr, 0.62, 0.12), cairo_line_to(cr, 0.85, 0.88);
        cairo_move_to(cr, 0.5, 0.2), cairo_line_to(cr, 0.5, 0.35);
        cairo_move_to(cr, 0.5, 0.5), cairo_line_to(cr, 0.5, 0.65);
        cairo_stroke(cr);
        if (s != "lane") {
            cairo_set_source_rgb(cr, 1, 0.8, 0.1);
            // The sign mirrors one arrow about the centre line: its tip lands at x = 0.1 for
            // laneleft and 0.9 for laneright.
            double d = s == "laneleft" ? -1 : 1;
            cairo_move_to(cr, 0.5 + d * 0.05, 0.75), cairo_line_to(cr, 0.5 + d * 0.4, 0.75);
            cairo_move_to(cr, 0.5 + d * 0.28, 0.63), cairo_line_to(cr, 0.5 + d * 0.4, 0.75);
            cairo_line_to(cr, 0.5 + d * 0.28, 0.87);
            cairo_stroke(cr);
        }
    } else if (s == "logo") {
        text(cr, "ZELT", 0.5, 0.5, 0.3);
    }
    // Undoes the unit-square scaling and the drawing settings. A name that matched no branch has
    // drawn nothing and raises no error.
    cairo_restore(cr);
    (void)c;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s pictures.txt outdir\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string kind, path, colour = "#2a3f5f", sym;
        int w = 0, h = 0;
        // Fields are positional, so a symbol needs a colour before it, and a text: label cannot
        // contain spaces. A missing colour leaves the default in place. A size that is not a
        // number becomes 0 and is caught by the check below.
        ls >> kind >> w >> h >> path >> colour >> sym;
        if (w <= 0 || h <= 0 || path.empty()) {
            fprintf(stderr, "bad line: %s\n", line.c_str());
            return 1;
        }
        // A new ARGB32 surface starts fully transparent, which keeps the area outside the rounded
        // corners or the disc clear.
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(s);
        Rgb c = hex(colour);
        if (kind == "panel") panel(cr, w, h, c, 0.94);
        else if (kind == "button") panel(cr, w, h, c, 1.0);
        else if (kind == "icon") {
            panel(cr, w, h, c, 1.0);
            symbol(cr, sym, w, h, c);
        } else if (kind == "bare") {
            symbol(cr, sym, w, h, c);
        } else if (kind == "ball") {
            // A lit lamp: flat colour, a bright rim, on a clear ground.
            double r = std::min(w, h) / 2.0 - 1;
            cairo_arc(cr, w / 2.0, h / 2.0, r, 0, 2 * M_PI);
            cairo_set_source_rgb(cr, c.r, c.g, c.b);
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 1, 1, 1, 0.7);
            // Half of this width, 0.75, lies outside the radius and fits in the 1 pixel margin
            // left there.
            cairo_set_line_width(cr, 1.5);
            cairo_stroke(cr);
        } else {
            fprintf(stderr, "unknown kind %s\n", kind.c_str());
            return 1;
        }
        // An absolute path in the list would replace the output folder instead of being joined to
        // it.
        fs::path out = fs::path(argv[2]) / path;
        fs::create_directories(out.parent_path());
        if (cairo_surface_write_to_png(s, out.c_str()) != CAIRO_STATUS_SUCCESS) {
            fprintf(stderr, "cannot write %s\n", out.c_str());
            return 1;
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
        ++n;
    }
    printf("%d pictures\n", n);
    return 0;
}
