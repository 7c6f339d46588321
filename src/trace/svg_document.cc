// The SVG text of the schedule chart.
#include "trace/svg_document.h"

#include <sstream>

namespace nyra::compile::schedule::svg {
namespace {

// Ids, classes and labels are instruction texts; escaping keeps any other text well formed.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means the ampersands of inserted entities are not escaped again: a<b&c
  // becomes a&lt;b&amp;c.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes the value as it stands, so callers escape free text first. The trailing space separates
// it from the next attribute.
void Attribute(std::string& out, const char* name, const std::string& value) {
  out += name;
  out += "=\"";
  out += value;
  out += "\" ";
}

// Each class is followed by a space, which keeps them separate tokens for the script's lookup by
// class name. An empty list still writes an empty class attribute.
void Classes(std::string& out, const std::vector<std::string>& classes) {
  out += "class=\"";
  for (const std::string& c : classes) {
    out += Escaped(c);
    out += ' ';
  }
  out += "\" ";
}

void StrokeAttributes(std::string& out, const Stroke& stroke) {
  // Without a stroke attribute SVG paints no outline. A width of 0 is not negative and is still
  // written.
  if (stroke.width < 0) return;
  Attribute(out, "stroke-width", Number(stroke.width));
  Attribute(out, "stroke", ToText(stroke.color));
}

}  // namespace

std::string ToText(const Color& color) {
  // The none flag wins over the channels, whatever they hold.
  if (color.none) return "none";
  return "rgb(" + std::to_string(color.r) + "," + std::to_string(color.g) + "," +
         std::to_string(color.b) + ")";
}

std::string Number(double value) {
  // A fresh stream per call keeps the default precision of six digits, so 1234567 comes out as
  // 1.23457e+06.
  std::ostringstream os;
  os << value;
  return os.str();
}

// Appends to the shared element text. SVG paints in document order, so a shape added later covers
// the earlier ones.
void Document::AddPolygon(const std::vector<Point>& corners, const Stroke& stroke,
                          const Color& fill, const std::vector<std::string>& classes,
                          const std::string& id) {
  std::string& out = elements_;
  out += "\t<polygon ";
  Attribute(out, "id", Escaped(id));
  // The title is what the jQuery UI tooltip shows by default, so a polygon with no id gets no
  // tooltip.
  if (!id.empty()) Attribute(out, "title", Escaped(id));
  Classes(out, classes);
  out += "points=\"";
  // Corners become "x,y " pairs; the polygon element closes the outline itself, so the first
  // corner need not be repeated.
  for (const Point& p : corners) {
    out += Number(p.x);
    out += ',';
    out += Number(p.y);
    out += ' ';
  }
  out += "\" ";
  Attribute(out, "fill", ToText(fill));
  StrokeAttributes(out, stroke);
  out += "/>\n";
}

void Document::AddLine(Point from, Point to, const Stroke& stroke,
                       const std::vector<std::string>& classes) {
  std::string& out = elements_;
  out += "\t<line ";
  Classes(out, classes);
  Attribute(out, "x1", Number(from.x));
  Attribute(out, "y1", Number(from.y));
  Attribute(out, "x2", Number(to.x));
  Attribute(out, "y2", Number(to.y));
  StrokeAttributes(out, stroke);
  out += "/>\n";
}

void Document::AddText(Point at, const std::string& text, const Color& fill, double font_size) {
  std::string& out = elements_;
  out += "\t<text ";
  Attribute(out, "x", Number(at.x));
  Attribute(out, "y", Number(at.y));
  // The anchor centres the text horizontally on x; y is the baseline.
  Attribute(out, "text-anchor", "middle");
  Attribute(out, "fill", ToText(fill));
  Attribute(out, "font-size", Number(font_size));
  Attribute(out, "font-family", "Verdana");
  out += ">";
  out += Escaped(text);
  out += "</text>\n";
}

// Builds a new string from the elements and leaves them in place, so more can be added and the
// text taken again.
std::string Document::Text() const {
  std::string out =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
      "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
      "<svg ";
  // The page size is cut to whole units, so a width of 1920.7 gives 1920. With a viewBox the
  // drawing scales to the height the script sets in CSS.
  Attribute(out, "viewBox",
            "0 0 " + std::to_string(static_cast<long>(width_)) + " " +
                std::to_string(static_cast<long>(height_)));
  Attribute(out, "xmlns:xlink", "http://www.w3.org/1999/xlink");
  Attribute(out, "xmlns", "http://www.w3.org/2000/svg");
  Attribute(out, "version", "1.1");
  out += ">\n";
  out += elements_;
  out += "</svg>\n";
  return out;
}

}  // namespace nyra::compile::schedule::svg
