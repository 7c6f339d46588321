// A minimal SVG writer for the schedule chart: a document of a fixed page size that collects
// polygon, line and text elements as text, in the forms the schedule page's script relies on
// (ids, titles and classes on polygons, classes on lines, a viewBox instead of width and height).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nyra::compile::schedule::svg {

// An rgb colour, or no colour at all (written "none").
struct Color {
  int r = 0;
  int g = 0;
  int b = 0;
  bool none = false;

  static Color None() { return Color{0, 0, 0, true}; }
  friend bool operator==(const Color&, const Color&) = default;
};

// "rgb(r,g,b)" or "none".
std::string ToText(const Color& color);

// The general notation of the standard streams for doubles: six significant digits at most, no
// trailing zeros (1920, 0.046875, 1.5e-05).
std::string Number(double value);

// A line or outline: its width in pixels and colour; a negative width draws none.
struct Stroke {
  double width = -1;
  Color color;
};

struct Point {
  double x;
  double y;
};

class Document {
 public:
  Document(double width, double height) : width_(width), height_(height) {}

  // A closed polygon through the corners, in order. An empty id writes id="" and no title.
  void AddPolygon(const std::vector<Point>& corners, const Stroke& stroke, const Color& fill,
                  const std::vector<std::string>& classes, const std::string& id);
  void AddLine(Point from, Point to, const Stroke& stroke, const std::vector<std::string>& classes);
  // Text centred on (x, y) in Verdana.
  void AddText(Point at, const std::string& text, const Color& fill, double font_size);

  // The XML declaration, the SVG 1.1 doctype, then the svg element with every element so far.
  std::string Text() const;
  // Drops every element; the page size stays.
  void Clear() { elements_.clear(); }

 private:
  double width_;
  double height_;
  std::string elements_;
};

}  // namespace nyra::compile::schedule::svg
