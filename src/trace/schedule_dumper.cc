// The schedule page: inputs, column layout, the HTML file with its four chart layers, the bank
// dialog and table, and the Paraver trace written beside it.
#include "trace/schedule_dumper.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <glog/logging.h>

#include "virtual/scheduling/unit_model.h"

namespace nyra::compile::schedule {
namespace {

// Turns a finished schedule into a web page and a trace. The constructor binds the inputs and
// fixes each unit's column and both scale factors, optional calls add bank and allocation tables,
// and Dump then emits the page from top to bottom. Its four layers share one SVG document: the
// draw methods fill it, WriteLayer copies it out and empties it, so a layer must be written before
// the next one is drawn. Drawing the instructions also fills the tracer, which is therefore reset
// before the drawing and dumped after it.
constexpr int kColumn = 4096;

// The libraries come from a public CDN; each tag carries the released file's hash, so the
// browser refuses anything else.
constexpr const char* kPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "    <title>Schedule dump</title>\n"
    "    <link rel=\"stylesheet\" href=\"https://code.jquery.com/ui/1.13.0/themes/base/"
    "jquery-ui.css\" integrity=\"sha384-8I9JRWp6osEtH3vuJq8Ziz7B5eOSJ/"
    "aSwMf3jnv9K4EiRayJwi+LHChbMplLvETw\" crossorigin=\"anonymous\">\n"
    "    <script src=\"https://code.jquery.com/jquery-3.6.0.js\" "
    "integrity=\"sha384-S58meLBGKxIiQmJ/pJ8ilvFUcGcqgla+mWH9EEKGm6i6rKxSTA2kpXJQJ8n7XK4w\" "
    "crossorigin=\"anonymous\"></script>\n"
    "    <script src=\"https://code.jquery.com/ui/1.13.0/jquery-ui.js\" "
    "integrity=\"sha384-cBRE6iZwT9o/buXdjHQ/TMfB7uovhk0R+i+mvd4V5Megxs9NuMohD10dapiJLXzK\" "
    "crossorigin=\"anonymous\"></script>\n"
    "    <style type=\"text/css\">.no-close .ui-dialog-titlebar-close { display: none; } "
    ".ui-widget input { outline:none; } .instr { opacity: 0.4; } .link { opacity: 0.0; }"
    "</style>\n"
    "    <style type=\"text/css\">.ui-button, .ui-button-text .ui-button { font-size: 12px "
    "!important; }</style>\n"
    "  </head>\n"
    "  <body>\n";

struct BankGroup {
  const char* legend;
  // A checkbox id is this prefix plus the bank number. The six prefixes equal the keys that
  // DumpInstrBanks writes, so the two have to change together.
  const char* prefix;
  int count;
  const char* side;
  int width;
};

}  // namespace

std::string to_string(instructions::InstrId id) {
  // Unsigned, so the shift brings in zeros. The value 0x200000007 splits into 2 and 7 and gives
  // 2.0007; a low half above 9999 is printed in full, since the width is a minimum.
  const auto bits = static_cast<uint64_t>(id.value);
  std::ostringstream os;
  os << (bits >> 32) << "." << std::setw(4) << std::setfill('0') << (bits & 0xffffffffu);
  return os.str();
}

ScheduleDumper::ScheduleDumper(const std::string& name, const Arch& arch, const Code& code,
                               const DependencyTable& successors,
                               const DependencyTable& predecessors,
                               const SuperConvList& super_convs, const ICGroupList& ic_groups,
                               const std::unordered_map<InstrId, Span>& spans,
                               const std::map<InstrId, Unit>& units, performance_tracer_clock clock)
    : name_(name),
      svg_(std::make_unique<SVG_dumper>(name)),
      arch_(arch),
      code_(code),
      successors_(successors),
      predecessors_(predecessors),
      super_convs_(super_convs),
      ic_groups_(ic_groups),
      spans_(spans),
      units_(units),
      tracer_(std::filesystem::path(name).filename().string() + ".schedule", std::move(clock)) {
  // Runs in the body because it reads arch_ and spans_ and writes the scales into svg_, which the
  // initializers must have set first.
  LayOutColumns();
}

ScheduleDumper::~ScheduleDumper() = default;

void ScheduleDumper::LayOutColumns() {
  // Left to right: the DATA area, tile loaders, per act unit its convolution units, depthwise
  // units and itself, tile stores, weight loaders, the WEIGHT area.
  memory_x_[Memory::DATA_MEM] = 0;
  // Starts one column in, as chart units 0 to 4095 belong to the DATA area. With one tile loader,
  // one act unit owning two convolution units and one depthwise unit, one tile store and one
  // weight loader, the columns are LD 4096, C 8192 and 12288, D 16384, A 20480, SD 24576, LW
  // 28672, and WEIGHT begins at 32768.
  int x = kColumn;
  ForEachUnit(arch_, Module::LOAD_TILE, [&](const Unit& u) {
    unit_x_[u] = x;
    x += kColumn;
  });
  const int region_bits = Log2Ceil(arch_.acc_mem_size_per_act);
  ForEachUnit(arch_, Module::ACTIVATION, [&](const Unit& act) {
    // Start offset of this act unit's accumulator region: with 12 region bits, act unit 1 starts
    // at 4096. DrawLiveRange shifts offsets back by the same number of bits, so both places must
    // derive it alike.
    const int region = act.index << region_bits;
    ForEachUnit(arch_, Module::CONVOLUTION, [&](const Unit& conv) {
      if (!ConvBelongsTo(arch_, conv, act)) return;
      unit_x_[conv] = x;
      x += kColumn;
    });
    ForEachUnit(arch_, Module::DW_CONVOLUTION, [&](const Unit& dw) {
      if (!ConvBelongsTo(arch_, dw, act)) return;
      unit_x_[dw] = x;
      x += kColumn;
      // x already points past this depthwise unit, so after the last one the entry equals the act
      // unit's own column. An act unit without depthwise units gets no entry, and DrawLiveRange
      // then finds the column through unit_x_.
      acc_x_[region] = x;
    });
    unit_x_[act] = x;
    x += kColumn;
  });
  ForEachUnit(arch_, Module::STORE_TILE, [&](const Unit& u) {
    unit_x_[u] = x;
    x += kColumn;
  });
  ForEachUnit(arch_, Module::LOAD_WEIGHT, [&](const Unit& u) {
    unit_x_[u] = x;
    x += kColumn;
  });
  memory_x_[Memory::WEIGHT_MEM] = x;
  // The extra column leaves room for the WEIGHT area. In the example above the chart is 36864
  // units wide, so sx_ is 1920 / 36864, about 0.052, and a column takes about 213 pixels.
  svg_->sx_ = svg_->size_.first / (x + kColumn);
  // Without spans T is 1, so the scale stays finite.
  const int64_t cycles = std::max<int64_t>(EndTime(), 1);
  // The 100 pixels are the header band that the drawing code adds to each cycle position. A
  // schedule of 1000 cycles gets 15.26 pixels per cycle.
  svg_->sy_ = (svg_->size_.second - 100) / static_cast<double>(cycles);
}

int64_t ScheduleDumper::EndTime() const {
  int64_t end = 0;
  // One past the last end, so a span ending at 999 gives 1000; no spans give 0.
  for (const auto& entry : spans_) end = std::max(end, entry.second.end + 1);
  return end;
}

void ScheduleDumper::WithBufferMapping(const BankTable& rw, const BankTable& ww,
                                       const BankTable& rd, const BankTable& wd,
                                       const BankTable& ra, const BankTable& ua) {
  rw_banks_ = &rw;
  ww_banks_ = &ww;
  rd_banks_ = &rd;
  wd_banks_ = &wd;
  ra_banks_ = &ra;
  ua_banks_ = &ua;
}

void ScheduleDumper::WithAllocation(const std::map<XBuf, Span>& live_ranges,
                                    const std::map<XBuf, PhysicalBuffer>& allocation,
                                    const std::set<XBuf>& violations,
                                    const std::map<XBuf, std::vector<InstrId>>& producers,
                                    const std::map<XBuf, std::vector<InstrId>>& consumers) {
  live_ranges_ = &live_ranges;
  allocation_ = &allocation;
  solution_violations_ = &violations;
  producers_ = &producers;
  consumers_ = &consumers;
}

void ScheduleDumper::InitTracer() {
  tracer_.Reset();
  // Units enter the trace only with their first instruction; none is registered here.
  for (Module module : kAllModules) (void)CountOf(arch_, module);
}

void ScheduleDumper::WriteLayer(std::ostream& os, int n, bool interactive, bool hidden) {
  std::string text = svg_->doc_.Text();
  // Whatever precedes the svg tag is dropped, because the text goes into the middle of an HTML
  // body.
  const std::size_t svg = text.find("<svg ");
  CHECK(svg != std::string::npos);
  std::string style = "position:absolute; top:0; left:0; width:80%";
  // The layers overlap at the same place and later ones lie on top. Without this, layers 3 and 4
  // would catch the mouse events meant for the instructions in layer 2.
  if (!interactive) style += "; pointer-events: none";
  if (hidden) style += "; display: none";
  const std::string attributes =
      "id=\"svg" + std::to_string(n) + "\" style=\"" + style + "\" preserveAspectRatio=\"none\" ";
  text.insert(svg + 5, attributes);
  os << std::string_view(text).substr(svg);
  svg_->doc_.Clear();
}

void ScheduleDumper::Dump() {
  const std::string page = name_ + ".html";
  std::ofstream os(page, std::ios::out | std::ios::trunc);
  if (!os) {
    LOG(WARNING) << "Couldn't open " << page << " for writing";
    return;
  }
  os << kPageHead;
  InitTracer();

  DrawGrid();
  for (const auto& [type, ids] : ic_groups_) DrawICGroup(*ids, type);
  for (const auto& [ids, outlined] : super_convs_) DrawSuperConv(ids, outlined);
  WriteLayer(os, 1, false, false);

  for (InstrId id : code_.program_order) DrawInstr(id);
  WriteLayer(os, 2, true, false);

  // By instruction id, so that the page does not depend on the hash table's order.
  std::vector<InstrId> from;
  from.reserve(successors_.size());
  for (const auto& entry : successors_) from.push_back(entry.first);
  std::sort(from.begin(), from.end());
  for (InstrId id : from) {
    for (InstrId to : successors_.at(id)) DrawLink(id, to);
  }
  if (live_ranges_ != nullptr) {
    // WithAllocation sets all five pointers together, so one null test decides, and DrawLiveRange
    // can dereference them unchecked.
    CHECK(allocation_ != nullptr && solution_violations_ != nullptr && producers_ != nullptr &&
          consumers_ != nullptr);
    for (const auto& [buffer, span] : *live_ranges_) DrawLiveRange(buffer, span);
  }
  WriteLayer(os, 3, false, false);

  for (InstrId id : code_.program_order) DrawInstrId(id);
  WriteLayer(os, 4, false, true);

  DumpBanksDialog(os);
  os << "<script type=\"text/javascript\">\n";
  DumpInstrBanks(os);
  os << svg_dump_script;
  os << "</script>\n</body>\n</html>";
  os.close();

  // For the name out/net the page is out/net.html and the trace goes to the directory out; a bare
  // name gives an empty directory path.
  tracer_.Dump(std::filesystem::path(name_).parent_path(), static_cast<int>(EndTime()));
}

void ScheduleDumper::DumpBanksDialog(std::ostream& os) const {
  // Accumulator checkboxes count through all act units: 16 banks on each of 2 act units give ra0
  // to ra31.
  const int acc_banks = arch_.acc_mem_banks_per_act * CountOf(arch_, Module::ACTIVATION);
  const BankGroup groups[] = {
      {"Weight (r)", "rw", arch_.weight_mem_banks, "left", 25},
      {"Weight (w)", "ww", arch_.weight_mem_banks, "left", 25},
      {"Data (r)", "rd", arch_.data_mem_banks, "left", 25},
      {"Data (w)", "wd", arch_.data_mem_banks, "right", 25},
      {"Acc (r)", "ra", acc_banks, "left", 50},
      {"Acc (u)", "ua", acc_banks, "right", 50},
  };
  os << "<div id=\"banks_dlg\" title=\"Memory banks\" style=\"font-size: 12px; display: none;\">"
     << "\n";
  for (const BankGroup& g : groups) {
    os << "<div style=\"float:" << g.side << "; width:" << g.width << "%;\">\n";
    os << "<fieldset>\n";
    os << "<legend>" << g.legend << "</legend>\n";
    for (int b = 0; b < g.count; ++b) {
      // The id holds the plain number and only the label is padded: rw7 is shown as 07. setw lasts
      // for one output, so it has to stand directly before b.
      os << "<input type=\"checkbox\" class=\"membank\" id=\"" << g.prefix << b << "\">"
         << "<label for=\"" << g.prefix << b << "\">" << std::setw(2) << std::setfill('0') << b
         << "</label><br>\n";
    }
    os << "</fieldset>\n";
    os << "</div>\n";
  }
  os << "&nbsp;<div align=\"left\">Memory banks per instruction<textarea id=\"mbdetails\" "
        "rows=\"8\" cols=\"32\" style=\"resize: none;\" readonly></textarea></div>\n";
  os << "<div>Vertical stretch<div id=\"zoom_slider\"></div></div></div>\n";
}

void ScheduleDumper::DumpInstrBanks(std::ostream& os) const {
  // Written even without bank tables (then empty): the script reads it on every selection.
  os << "\nlet instrBanks = new Map([\n";
  if (rw_banks_ != nullptr && rd_banks_ != nullptr) {
    const auto bank = [](const BankTable* table, InstrId id) {
      if (table == nullptr) return -1;
      auto it = table->find(id);
      // -1 stands for no bank. An instruction that only reads weight bank 3 becomes
      // ["2.0007",{rw:3,ww:-1,rd:-1,wd:-1,ra:-1,ua:-1}].
      return it == table->end() ? -1 : it->second;
    };
    for (InstrId id : code_.program_order) {
      if (IsMerge(id)) continue;
      os << "[\"" << schedule::to_string(id) << "\",{rw:" << bank(rw_banks_, id)
         << ",ww:" << bank(ww_banks_, id) << ",rd:" << bank(rd_banks_, id)
         << ",wd:" << bank(wd_banks_, id) << ",ra:" << bank(ra_banks_, id)
         << ",ua:" << bank(ua_banks_, id) << "}],\n";
    }
  }
  os << "]);\n";
}

bool ScheduleDumper::IsMerge(InstrId id) const {
  return std::holds_alternative<instructions::MergeSubTiles>(code_.instructions.at(id).first);
}

}  // namespace nyra::compile::schedule
