/*
 * Draws a still picture with Cairo, and its texts with Pango, straight into the bytes of the
 * Placeholder it returns. The background, ring, dot and two lines of text are painted in that
 * order, later ones over earlier ones. For each text a font is resolved first, then the laid-out
 * line is measured, and only then can it be centred and set on its baseline. Colours are plain
 * RGB, converted from HSB where they are defined that way.
 */
#include "camera/placeholder.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace camera {
namespace {

// Letter spacing as a share of the font size: at 44 pixels it is -0.748 pixels, which rounds to
// -766 Pango units of 1/1024 pixel.
constexpr double KERNING_EM = -0.017;

// The free function is part of the type, so the deleter has no state; unique_ptr does not call it
// for a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// g_object_unref takes a void pointer, so it does not fit Deleter's parameter without this
// wrapper.
void unref_layout(PangoLayout* layout) {
  g_object_unref(layout);
}

// "Inter" at `size` pixels if the system has it, else the system sans at `fallback_weight`.
Owned<PangoFontDescription, pango_font_description_free> resolve_font(PangoContext* context,
                                                                      double size,
                                                                      PangoWeight fallback_weight,
                                                                      std::string& family) {
  Owned<PangoFontDescription, pango_font_description_free> wanted(
      pango_font_description_from_string("Inter"));
  pango_font_description_set_absolute_size(wanted.get(), size * PANGO_SCALE);
  // Pango quietly substitutes another font when the family is missing, so a successful load proves
  // nothing; the loaded font's own family name has to be compared.
  if (PangoFont* font = pango_context_load_font(context, wanted.get())) {
    Owned<PangoFontDescription, pango_font_description_free> got(pango_font_describe(font));
    g_object_unref(font);
    const char* name = pango_font_description_get_family(got.get());
    if (name != nullptr && std::strcmp(name, "Inter") == 0) {
      family = "Inter";
      return wanted;
    }
  }
  Owned<PangoFontDescription, pango_font_description_free> fallback(
      pango_font_description_from_string("Sans"));
  // The weight applies to the fallback alone; Inter is returned at its default weight.
  pango_font_description_set_weight(fallback.get(), fallback_weight);
  pango_font_description_set_absolute_size(fallback.get(), size * PANGO_SCALE);
  family = "Sans";
  return fallback;
}

// Draws `text` centred horizontally by its measured width, its baseline at `baseline` (from the
// top).
void draw_text(cairo_t* cr, const char* text, double size, PangoWeight fallback_weight, Rgb colour,
               double width, double baseline, std::string& family) {
  Owned<PangoLayout, unref_layout> layout(pango_cairo_create_layout(cr));
  auto font = resolve_font(pango_layout_get_context(layout.get()), size, fallback_weight, family);
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_text(layout.get(), text, -1);
  Owned<PangoAttrList, pango_attr_list_unref> attributes(pango_attr_list_new());
  // The list takes over the attribute, which therefore needs no owner here; with no range set it
  // covers the whole text.
  pango_attr_list_insert(attributes.get(), pango_attr_letter_spacing_new(static_cast<int>(
                                               std::lround(KERNING_EM * size * PANGO_SCALE))));
  pango_layout_set_attributes(layout.get(), attributes.get());
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double text_width = static_cast<double>(logical.width) / PANGO_SCALE;
  const double ascent = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  // Pango draws from the layout's top left corner, so the ascent is taken off: baseline 410 with
  // ascent 42 gives a top of 368. A text 340 wide in a picture 1280 wide starts at 470.
  cairo_move_to(cr, (width - text_width) * 0.5, baseline - ascent);
  pango_cairo_show_layout(cr, layout.get());
}

}  // namespace

// Picks the sixth of the colour wheel the hue falls in, then adds m to reach the brightness.
// ACCENT gives c = 0.72, hp = 5.83 and x = 0.12, so the last case applies; with m = 0.24 the
// result is 0.96, 0.24, 0.36.
Rgb from_hsb(double h, double s, double v) {
  const double c = v * s;
  // The outer fmod wraps a hue of 1 back to 0, so both ends give red.
  const double hp = std::fmod(h * 6.0, 6.0);
  const double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
  Rgb rgb{0, 0, 0};
  if (hp < 1)
    rgb = {c, x, 0};
  else if (hp < 2)
    rgb = {x, c, 0};
  else if (hp < 3)
    rgb = {0, c, x};
  else if (hp < 4)
    rgb = {0, x, c};
  else if (hp < 5)
    rgb = {x, 0, c};
  else
    rgb = {c, 0, x};
  const double m = v - c;
  return {rgb.r + m, rgb.g + m, rgb.b + m};
}

Placeholder make_placeholder(std::uint32_t width, std::uint32_t height) {
  Placeholder p;
  p.width = width;
  p.height = height;
  // The surface below draws into this memory without owning it, so the vector must not be resized
  // while the surface lives.
  p.bgra.resize(std::size_t{width} * height * 4);
  // Cairo's ARGB32 is B, G, R, A in memory on little-endian machines: the camera's byte order.
  Owned<cairo_surface_t, cairo_surface_destroy> surface(cairo_image_surface_create_for_data(
      p.bgra.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height),
      static_cast<int>(width * 4)));
  // Cairo reports failure through an object in an error state, not a null pointer, so the status
  // has to be asked for.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("could not create the placeholder's drawing surface");
  }
  Owned<cairo_t, cairo_destroy> cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("could not create the placeholder's drawing context");
  }

  cairo_set_source_rgb(cr.get(), BACKGROUND.r, BACKGROUND.g, BACKGROUND.b);
  cairo_paint(cr.get());

  // The ring's centre sits 70 units above the middle; Cairo's y grows downwards.
  const double cx = width * 0.5;
  // At a height of 720 this is 290, which puts the baselines of the texts at 410 and 455.
  const double cy = height * 0.5 - 70;
  cairo_set_source_rgb(cr.get(), ACCENT.r, ACCENT.g, ACCENT.b);
  cairo_set_line_width(cr.get(), 6.0);
  cairo_arc(cr.get(), cx, cy, 44, 0, 2 * M_PI);
  // Stroking also clears the path; otherwise the dot's arc would be joined to the ring's. The ring
  // covers radii 41 to 47.
  cairo_stroke(cr.get());
  cairo_arc(cr.get(), cx, cy, 16, 0, 2 * M_PI);
  cairo_fill(cr.get());

  std::string family;
  draw_text(cr.get(), "Vantorel Camera", 44, PANGO_WEIGHT_SEMIBOLD, {1, 1, 1}, width, cy + 120,
            family);
  const double grey = 0.61;
  draw_text(cr.get(), "Start a session in the Vantorel app to go live", 24, PANGO_WEIGHT_NORMAL,
            {grey, grey, grey}, width, cy + 165, family);
  p.title_font = family;
  // Cairo may hold drawing back; the flush makes sure it is in the bytes before they are read
  // directly.
  cairo_surface_flush(surface.get());
  return p;
}

}  // namespace camera
