// The field builders of the generic and the first-generation IP's tables, and the tables of
// the ten instruction kinds the two encode alike. Widths follow from the architecture's
// derived members; hand-written code is kept to the real operand transforms (sorted address
// lists, counts minus one, defaults of lock group, depth and stride, list positions).
//
// `FieldTables<RS>` is a class template over a plug-in's encoding traits `RS`: its unit types
// (`RS::Units`), its records, for the two convolution kinds the opcode field's width, the
// convolution's opcode and the lock members with their field names, and for RunPipeline the
// width of the pattern selector and the patterns that read the second input from data memory. A
// plug-in's format file derives its own tables' holder from it, so the builders are found by plain
// names there; every symbol is an instance for the plug-in's own types.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "axo/shared/encoding/arch_math.h"
#include "axo/shared/encoding/encoding_arch.h"
#include "axo/shared/encoding/field_table.h"

namespace nyra::axo::encoding {

namespace field_tables_internal {

// Left undefined on purpose: the specialization below matches a pointer to a data member, so any
// other template argument stops the build instead of yielding a field.
template <auto kMember>
struct MemberOf;
// Deduces the record and the member's type from the pointer alone, so a table row names its member
// once. For an inherited member the pointer's class is the base, so the resulting field would not
// fit the derived record's table: members have to be declared in the record itself.
template <typename R, typename T, T R::*kMember>
struct MemberOf<kMember> {
  using Record = R;
  using Type = T;
};

}  // namespace field_tables_internal

// Everything in here is static, and the row arrays are constant expressions that a Format can
// refer to by span. The order of the rows is the bit layout, because Layout places each field
// right after the one before it; inserting, moving or resizing a row shifts every later field.
// Decoding runs in two steps: rows with a setter fill the record directly, while lists and
// positions wait in DecodeState until a Complete function or SplitInput moves them into the
// record.
template <typename RS>
struct FieldTables {
  using U = typename RS::Units;
  template <typename R>
  using Field = encoding::Field<R, U>;
  using FieldContext = encoding::FieldContext<U>;
  using WidthFn = encoding::WidthFn<U>;
  using AddressList = typename U::AddressList;
  template <auto kMember>
  using MemberOf = field_tables_internal::MemberOf<kMember>;

  using Convolution = typename RS::Convolution;
  using DepthwiseConv = typename RS::DepthwiseConv;
  using LoadTile = typename RS::LoadTile;
  using StoreTile = typename RS::StoreTile;
  using LoadWeight = typename RS::LoadWeight;
  using BiasAddSetup = typename RS::BiasAddSetup;
  using ScaleSetup = typename RS::ScaleSetup;
  using RunPipeline = typename RS::RunPipeline;
  using RunScale = typename RS::RunScale;
  using RunMaxPool = typename RS::RunMaxPool;

  using C = const FieldContext&;

  // Wraps a constant as a function so that fixed widths and architecture-dependent ones have the
  // same pointer type in a row.
  template <uint32_t kBits>
  static uint32_t W(C) {
    return kBits;
  }
  // Reads the width when a Layout is built, not when the table is compiled, so one table serves
  // differently sized architectures.
  template <auto kMember>
  static uint32_t A(C c) {
    // A negative member turns into a huge unsigned width, for example -1 into 4294967295, which
    // Layout refuses as a field of 64 bits or more.
    return static_cast<uint32_t>(c.arch->*kMember);
  }
  static uint32_t Flags(C c) { return c.flag_count; }
  // The count is stored minus one, so n targets need only the values 0 to n - 1: three targets
  // take 2 bits, and a full list stores 2. Log2Up keeps one bit even for a single target.
  static uint32_t ListCount(C c) { return static_cast<uint32_t>(Log2Up(c.arch->num_data_targets)); }
  static uint32_t Targets(C c) { return static_cast<uint32_t>(c.arch->num_data_targets); }
  // With a capacity of 1 this is still one bit: a single address stores 0, and a stored 1 means
  // two entries, which exceeds the capacity and decodes as the empty list.
  static uint32_t TileCount(C c) { return static_cast<uint32_t>(Log2Up(c.tile_capacity)); }
  static uint32_t TileCapacity(C c) { return c.tile_capacity; }
  // Counts up to num_data_targets outputs plus one input address that shares their list. Four
  // targets give a capacity of 5 and a width of 3 bits. The same width serves the position fields,
  // whose largest index is the capacity minus one.
  static uint32_t ActCount(C c) {
    return static_cast<uint32_t>(Log2Ceil(c.arch->num_data_targets + 1));
  }
  // Has to stay in step with ActCount: Layout reserves this many entries and Encode throws for a
  // longer list.
  static uint32_t ActCapacity(C c) { return static_cast<uint32_t>(c.arch->num_data_targets + 1); }
  // One field serves a size along either tile dimension, so it takes the wider of the two: 5
  // height bits and 6 width bits give 6.
  static uint32_t DimensionSize(C c) {
    return static_cast<uint32_t>(std::max(c.arch->tile_height_bits, c.arch->tile_width_bits));
  }

  // Short names for the width readers, so that the rows below stay readable. Each holds a function
  // pointer and not a number; the number comes from the architecture in the FieldContext.
  static constexpr WidthFn kWd = &A<&EncodingArch::data_addr_bits>;
  static constexpr WidthFn kWa = &A<&EncodingArch::act_acc_addr_bits>;
  static constexpr WidthFn kWu = &A<&EncodingArch::unit_acc_addr_bits>;
  static constexpr WidthFn kWw = &A<&EncodingArch::weight_addr_bits>;
  static constexpr WidthFn kHp = &A<&EncodingArch::padded_tile_height_bits>;
  static constexpr WidthFn kWp = &A<&EncodingArch::padded_tile_width_bits>;
  static constexpr WidthFn kDc = &A<&EncodingArch::channels_bits>;
  static constexpr WidthFn kHt = &A<&EncodingArch::tile_height_bits>;
  static constexpr WidthFn kWt = &A<&EncodingArch::tile_width_bits>;
  static constexpr WidthFn kKs = &A<&EncodingArch::kernel_side_bits>;
  static constexpr WidthFn kPd = &A<&EncodingArch::pad_bits>;
  static constexpr WidthFn kPw = &A<&EncodingArch::pool_window_bits>;
  static constexpr WidthFn kBd = &A<&EncodingArch::data_buffer_addr_bits>;
  static constexpr WidthFn kBw = &A<&EncodingArch::weight_buffer_addr_bits>;
  static constexpr WidthFn kIw = &A<&EncodingArch::image_width_bits>;
  static constexpr WidthFn kIo = &A<&EncodingArch::image_offset_bits>;
  static constexpr WidthFn kSw = &A<&EncodingArch::stride_bits>;
  static constexpr WidthFn kMc = &A<&EncodingArch::weight_count_bits>;
  static constexpr WidthFn kRc = &A<&EncodingArch::reduction_index_bits>;
  static constexpr WidthFn kA = &A<&EncodingArch::a_width>;

  // Signed members enter as their 32-bit two's complement.
  template <auto kMember>
  static uint64_t Get(const typename MemberOf<kMember>::Record& r, C) {
    // The cast to 32 bits comes before the widening to 64, so -5 enters as 0xFFFFFFFB and an 8-bit
    // field keeps 0xFB. A member wider than 32 bits would lose its upper half here.
    return static_cast<uint32_t>(r.*kMember);
  }
  template <auto kMember>
  static void Put(typename MemberOf<kMember>::Record& r, uint64_t v, DecodeState&) {
    // The field's bits arrive zero-extended and no sign is restored: -5 from an 8-bit field comes
    // back as 251 in a 32-bit member, but as -5 in an 8-bit signed one.
    r.*kMember = static_cast<typename MemberOf<kMember>::Type>(v);
  }
  template <auto kMember>
  static constexpr Field<typename MemberOf<kMember>::Record> M(std::string_view name,
                                                               WidthFn width) {
    // Getter and setter come from the same member pointer, so a row cannot read one member and
    // write another. The kind stays at its default, kValue.
    return {.name = name, .width = width, .get = &Get<kMember>, .set = &Put<kMember>};
  }
  // Counts stored minus one in 32-bit unsigned arithmetic.
  template <auto kMember>
  static constexpr Field<typename MemberOf<kMember>::Record> MinusOne(std::string_view name,
                                                                      WidthFn width) {
    return {.name = name,
            .width = width,
            .get = [](const typename MemberOf<kMember>::Record& r, C) -> uint64_t {
              // A count of 0 wraps to 0xFFFFFFFF and fills the field with ones. In a 2-bit field,
              // counts 1 to 4 are stored as 0 to 3, and 0 is stored as 3 like 4.
              return static_cast<uint32_t>(r.*kMember) - 1u;
            },
            .set =
                [](typename MemberOf<kMember>::Record& r, uint64_t v, DecodeState&) {
                  // The addition is done in 64 bits, before the narrowing to the member's type, so
                  // an all-ones 2-bit field gives 4 and does not wrap to 0.
                  r.*kMember = static_cast<typename MemberOf<kMember>::Type>(v + 1);
                }};
  }
  template <typename R, uint32_t kCode>
  static constexpr Field<R> Opcode(WidthFn width) {
    // There is no setter, so Decode skips the opcode without comparing it. The caller has to pick
    // the format that belongs to the bits before decoding.
    return {.name = "opcode", .width = width, .get = [](const R&, C) -> uint64_t { return kCode; }};
  }
  template <typename R>
  static constexpr Field<R> Zero(std::string_view name, WidthFn width) {
    // Holds the place of a field this kind has no value for, so that the fields after it keep
    // their position in a layout shared with another kind. Decode leaves the record untouched.
    return {.name = name, .width = width, .get = [](const R&, C) -> uint64_t { return 0; }};
  }
  template <typename R>
  static constexpr Field<R> Count(std::string_view name, WidthFn width) {
    // Needs a List row directly after it: Layout takes the entries, the capacity and the name for
    // its error message from the next row. The list row then writes or reads what the count row
    // prepared.
    return {.name = name, .kind = FieldKind::kCount, .width = width};
  }
  // The full capacity is reserved whatever the list's length, and unused entries stay zero. The
  // getter's type must match the one in Field exactly, since function pointers do not convert by
  // return type, so AddressList has to be std::vector<uint32_t>.
  template <typename R>
  static constexpr Field<R> List(std::string_view name, WidthFn width, WidthFn repeat,
                                 AddressList (*get_list)(const R&)) {
    return {.name = name,
            .kind = FieldKind::kList,
            .width = width,
            .repeat = repeat,
            .get_list = get_list};
  }
  // The list position of the input address: the index of its first entry.
  template <typename R>
  static constexpr Field<R> Position(std::string_view name, WidthFn width,
                                     uint64_t (*get)(const R&, C)) {
    // The setter keeps the index in the decoding state and not in the record, because the index
    // only gains a meaning together with the decoded list. The format's completing function has to
    // resolve it.
    return {.name = name, .width = width, .get = get, .set = [](R&, uint64_t v, DecodeState& s) {
              s.position = static_cast<uint32_t>(v);
            }};
  }
  // Carries no getter or setter: Layout accesses the record's decs and incs by name, so every
  // record with these rows needs both maps. The two fields share one width but use separate halves
  // of the flag order.
  template <typename R>
  static constexpr Field<R> Decs() {
    return {.name = "decs", .kind = FieldKind::kDecs, .width = &Flags};
  }
  template <typename R>
  static constexpr Field<R> Incs() {
    return {.name = "incs", .kind = FieldKind::kIncs, .width = &Flags};
  }

  // Takes the list by value, so the record being encoded keeps its own order. Duplicates are kept,
  // and each one takes an entry of the field.
  static AddressList Sorted(AddressList list) {
    std::sort(list.begin(), list.end());
    return list;
  }
  static uint32_t FirstIndexOf(const AddressList& list, uint32_t value) {
    // Gives the list's size when the value is absent. The callers here search a list they have
    // just added the value to, so they get a real index; in 3, 7, 7 the value 7 is at 1.
    return static_cast<uint32_t>(std::find(list.begin(), list.end(), value) - list.begin());
  }
  // The list without its entry at `position` (kept whole when there is none).
  static AddressList Without(AddressList list, uint32_t position) {
    // The bounds test has to come first, since erasing at or beyond the end is undefined. Only one
    // entry goes, so an output equal to the removed input survives.
    if (position < list.size()) list.erase(list.begin() + position);
    return list;
  }
  static uint32_t UnitLockGroup(C c) {
    // Units take their group by their place within a chain: with a chain length of 4, unit 5 gets
    // group 1. The length must not be zero, as it is the divisor.
    return c.unit.index % static_cast<uint32_t>(c.arch->reduction_chain_length);
  }

  // Convolution and DepthwiseConv: one layout, two value columns.
  static constexpr Field<Convolution> kConvolution[] = {
      {.name = "opcode",
       .width = &W<RS::kConvolutionOpcodeBits>,
       .get = [](const Convolution& r, C) -> uint64_t { return RS::ConvolutionOpcode(r); },
       .set = [](Convolution& r, uint64_t v, DecodeState&) { RS::SetConvolutionOpcode(r, v); }},
      {.name = "lock_group",
       .width = kRc,
       .get = [](const Convolution& r, C c) -> uint64_t {
         // -1 asks for the group derived from the unit. The derived number is what gets stored, so
         // decoding returns, say, 1 for unit 5 with chains of 4, and not the original -1.
         return r.lock_group == -1 ? UnitLockGroup(c) : static_cast<uint32_t>(r.lock_group);
       },
       .set = &Put<&Convolution::lock_group>},
      M<&Convolution::output_addr>("output_addr", kWu),
      M<&Convolution::output_height>("output_height", kHp),
      M<&Convolution::output_width>("output_width", kWp),
      M<&Convolution::input_addr>("input_addr", kWd),
      M<RS::kDataLockOrder>(RS::kLockNames[0], kRc),
      MinusOne<RS::kDataLockCount>(RS::kLockNames[1], kRc),
      M<&Convolution::input_height>("input_height", kHp),
      M<&Convolution::input_width>("input_width", kWp),
      M<&Convolution::input_stride>("input_stride", kWt),
      M<&Convolution::top_pad>("top_pad", kPd),
      M<&Convolution::left_pad>("left_pad", kPd),
      M<&Convolution::weight_addr>("weight_addr", kWw),
      M<RS::kWeightLockOrder>(RS::kLockNames[2], kRc),
      MinusOne<RS::kWeightLockCount>(RS::kLockNames[3], kRc),
      M<&Convolution::kernel_height>("kernel_height", kKs),
      M<&Convolution::kernel_width>("kernel_width", kKs),
      M<&Convolution::y_stride>("y_stride", kSw),
      M<&Convolution::x_stride>("x_stride", kSw),
      M<&Convolution::accumulate>("accumulate", &W<1>),
      M<&Convolution::zero_point>("zero_point", kA),
      M<&Convolution::signed_input>("signed_input", &W<1>),
      M<&Convolution::is_small>("is_small", &W<1>),
      M<&Convolution::wait_for_idle>("wait_for_idle", &W<1>),
      M<&Convolution::chain_position>("chain_position", &W<2>),
      M<&Convolution::reduct_mode>("reduct_mode", &W<2>),
      M<&Convolution::reduct_sync_fix>("reduct_sync_fix", kRc),
      Decs<Convolution>(),
      Incs<Convolution>(),
  };

  // The rows match kConvolution one for one in order and width, with Zero where this record has no
  // member, so a change to either table has to be made in both. A zero in the two lock count
  // fields corresponds to a count of 1 in the convolution's stored-minus-one form.
  static constexpr Field<DepthwiseConv> kDepthwiseConv[] = {
      Opcode<DepthwiseConv, 1>(&W<RS::kConvolutionOpcodeBits>),
      {.name = "lock_group",
       .width = kRc,
       .get = [](const DepthwiseConv&, C c) -> uint64_t {
         // Architectures without depthwise units of their own get the same unit-derived group as a
         // convolution whose lock_group is -1; with dedicated units the group is 0.
         return c.arch->depthwise_conv_unit_count > 0 ? 0 : UnitLockGroup(c);
       }},
      M<&DepthwiseConv::output_addr>("output_addr", kWu),
      M<&DepthwiseConv::output_height>("output_height", kHp),
      M<&DepthwiseConv::output_width>("output_width", kWp),
      M<&DepthwiseConv::input_addr>("input_addr", kWd),
      Zero<DepthwiseConv>(RS::kLockNames[0], kRc),
      Zero<DepthwiseConv>(RS::kLockNames[1], kRc),
      M<&DepthwiseConv::input_height>("input_height", kHp),
      M<&DepthwiseConv::input_width>("input_width", kWp),
      M<&DepthwiseConv::input_stride>("input_stride", kWt),
      M<&DepthwiseConv::top_pad>("top_pad", kPd),
      M<&DepthwiseConv::left_pad>("left_pad", kPd),
      M<&DepthwiseConv::weight_addr>("weight_addr", kWw),
      Zero<DepthwiseConv>(RS::kLockNames[2], kRc),
      Zero<DepthwiseConv>(RS::kLockNames[3], kRc),
      M<&DepthwiseConv::kernel_height>("kernel_height", kKs),
      M<&DepthwiseConv::kernel_width>("kernel_width", kKs),
      M<&DepthwiseConv::y_stride>("y_stride", kSw),
      M<&DepthwiseConv::x_stride>("x_stride", kSw),
      M<&DepthwiseConv::accumulate>("accumulate", &W<1>),
      M<&DepthwiseConv::zero_point>("zero_point", kA),
      M<&DepthwiseConv::signed_input>("signed_input", &W<1>),
      M<&DepthwiseConv::is_small>("is_small", &W<1>),
      M<&DepthwiseConv::wait_for_idle>("wait_for_idle", &W<1>),
      Zero<DepthwiseConv>("chain_position", &W<2>),
      Zero<DepthwiseConv>("reduct_mode", &W<2>),
      Zero<DepthwiseConv>("reduct_sync_fix", kRc),
      Decs<DepthwiseConv>(),
      Incs<DepthwiseConv>(),
  };

  // Has the same field names and order as kStoreTile, but the two differ in size when their tile
  // capacities do, because the address list comes near the front and moves everything behind it.
  static constexpr Field<LoadTile> kLoadTile[] = {
      Count<LoadTile>("local_addr_count", &TileCount),
      List<LoadTile>("local_addr", kWd, &TileCapacity,
                     [](const LoadTile& r) { return Sorted(r.local_addr); }),
      M<&LoadTile::ddr_offset>("ddr_offset", kBd),
      M<&LoadTile::tile_height>("tile_height", kHp),
      M<&LoadTile::tile_width>("tile_width", kWp),
      {.name = "tile_depth",
       .width = kDc,
       .get = [](const LoadTile& r, C c) -> uint64_t {
         // A depth of 0 stands for all channels. Decoding gives the channel count back, so a
         // decoded record can differ from the encoded one while meaning the same.
         return r.tile_depth == 0 ? static_cast<uint32_t>(c.arch->channels) : r.tile_depth;
       },
       .set = &Put<&LoadTile::tile_depth>},
      {.name = "local_stride",
       .width = kWp,
       .get = [](const LoadTile& r, C) -> uint64_t {
         // A stride of 0 means rows packed without a gap: a tile_width of 20 is then stored as
         // stride 20 and decodes as 20.
         return r.local_stride == 0 ? r.tile_width : r.local_stride;
       },
       .set = &Put<&LoadTile::local_stride>},
      M<&LoadTile::stride>("stride", kIw),
      M<&LoadTile::duplicate>("duplicate", &W<1>),
      Zero<LoadTile>("signal_done", &W<1>),
      Decs<LoadTile>(),
      Incs<LoadTile>(),
  };

  // A store has exactly one local address, so its list has one entry and the stored count is 0.
  static constexpr Field<StoreTile> kStoreTile[] = {
      Count<StoreTile>("local_addr_count", &TileCount),
      List<StoreTile>("local_addr", kWd, &TileCapacity,
                      [](const StoreTile& r) { return AddressList{r.local_addr}; }),
      M<&StoreTile::ddr_offset>("ddr_offset", kBd),
      M<&StoreTile::tile_height>("tile_height", kHp),
      M<&StoreTile::tile_width>("tile_width", kWp),
      {.name = "tile_depth",
       .width = kDc,
       .get = [](const StoreTile&, C c) -> uint64_t {
         // The record has no depth to choose, so the channel count is written every time and
         // ignored on decoding.
         return static_cast<uint32_t>(c.arch->channels);
       }},
      {.name = "local_stride",
       .width = kWp,
       .get = [](const StoreTile& r, C) -> uint64_t {
         return r.local_stride == 0 ? r.tile_width : r.local_stride;
       },
       .set = &Put<&StoreTile::local_stride>},
      M<&StoreTile::stride>("stride", kIw),
      Zero<StoreTile>("duplicate", &W<1>),
      M<&StoreTile::signal_done>("signal_done", &W<1>),
      Decs<StoreTile>(),
      Incs<StoreTile>(),
  };

  // The number of addresses is stored minus one, but the member count is stored as it is. More
  // addresses than num_data_targets make Encode throw.
  static constexpr Field<LoadWeight> kLoadWeight[] = {
      Count<LoadWeight>("dest_addr_count", &ListCount),
      List<LoadWeight>("dest_addr", kWw, &Targets,
                       [](const LoadWeight& r) { return Sorted(r.dest_addr); }),
      M<&LoadWeight::ddr_offset>("ddr_offset", kBw),
      M<&LoadWeight::count>("count", kMc),
      Decs<LoadWeight>(),
      Incs<LoadWeight>(),
  };

  // This table and the four after it start with a 3-bit opcode, and their codes 0, 4, 3, 5 and 6
  // are distinct, so the first three bits tell these kinds apart before a format is chosen.
  static constexpr Field<BiasAddSetup> kBiasAddSetup[] = {
      Opcode<BiasAddSetup, 0>(&W<3>),
      M<&BiasAddSetup::enable_flag>("enable_flag", &W<1>),
      M<&BiasAddSetup::weight_addr>("weight_addr", kWw),
      Decs<BiasAddSetup>(),
      Incs<BiasAddSetup>(),
  };

  static constexpr Field<ScaleSetup> kScaleSetup[] = {
      Opcode<ScaleSetup, 4>(&W<3>),
      M<&ScaleSetup::weight_addr>("weight_addr", kWw),
      M<&ScaleSetup::dimension_selector>("dimension_selector", &W<1>),
      M<&ScaleSetup::dimension_start>("dimension_start", kIw),
      M<&ScaleSetup::dimension_size>("dimension_size", &DimensionSize),
      M<&ScaleSetup::dimension_offset>("dimension_offset", kIo),
      Decs<ScaleSetup>(),
      Incs<ScaleSetup>(),
  };

  // Outputs and the optional second input share one ascending list, so the input loses its place
  // and needs a position field. Outputs 9 and 2 with input 5 give 2, 5, 9 and position 1.
  static AddressList RunPipelineList(const RunPipeline& r) {
    AddressList list = r.output_addr;
    if (RS::ReadsInput1(r)) list.push_back(r.input1_addr);
    return Sorted(std::move(list));
  }

  static constexpr Field<RunPipeline> kRunPipeline[] = {
      Opcode<RunPipeline, 3>(&W<3>),
      M<&RunPipeline::pattern_selector>("pattern_selector", &W<RS::kPatternSelectorBits>),
      Count<RunPipeline>("addr_count", &ActCount),
      List<RunPipeline>("addr_list", kWd, &ActCapacity, &RunPipelineList),
      M<&RunPipeline::output_stride>("output_stride", kWt),
      M<&RunPipeline::input0_addr>("input0_addr", kWa),
      M<&RunPipeline::input0_height>("input0_height", kHt),
      M<&RunPipeline::input0_width>("input0_width", kWt),
      Position<RunPipeline>("input1_position", &ActCount,
                            [](const RunPipeline& r, C) -> uint64_t {
                              // 0 is also a valid index, so the position alone does not show
                              // whether there is a second input; decoding asks ReadsInput1 again.
                              if (!RS::ReadsInput1(r)) return 0;
                              // Builds the list with the same function as the addr_list row; an
                              // index taken from any other order would name the wrong address.
                              return FirstIndexOf(RunPipelineList(r), r.input1_addr);
                            }),
      M<&RunPipeline::input1_width>("input1_width", kWt),
      M<&RunPipeline::signed_output>("signed_output", &W<1>),
      Decs<RunPipeline>(),
      Incs<RunPipeline>(),
  };

  // The input is added unconditionally, so the list has at least one entry even without outputs,
  // and the stored count does not wrap.
  template <typename R>
  static AddressList OutputsAndInput(const R& r) {
    AddressList list = r.output_addr;
    list.push_back(r.input_addr);
    return Sorted(std::move(list));
  }
  template <typename R>
  static uint64_t InputPosition(const R& r, C) {
    return FirstIndexOf(OutputsAndInput(r), r.input_addr);
  }
  // The input is the entry the position names; the others are the outputs.
  template <typename R>
  static void SplitInput(R& r, const DecodeState& s) {
    // A position past the list leaves input_addr at its default and keeps all entries as outputs.
    // For the list 2, 5, 9 and position 1, the input becomes 5 and the outputs 2 and 9, in
    // ascending order whatever their order was before encoding.
    if (s.position < s.list.size()) r.input_addr = s.list[s.position];
    r.output_addr = Without(s.list, s.position);
  }

  static constexpr Field<RunScale> kRunScale[] = {
      Opcode<RunScale, 5>(&W<3>),
      Count<RunScale>("addr_count", &ActCount),
      List<RunScale>("addr_list", kWd, &ActCapacity, &OutputsAndInput<RunScale>),
      M<&RunScale::output_height>("output_height", kHt),
      M<&RunScale::output_width>("output_width", kWt),
      Position<RunScale>("input_position", &ActCount, &InputPosition<RunScale>),
      M<&RunScale::input_stride>("input_stride", kWt),
      M<&RunScale::signed_input>("signed_input", &W<1>),
      Decs<RunScale>(),
      Incs<RunScale>(),
  };

  // Pads, window sides and strides all use the pool window's width here, unlike the convolution
  // tables with their separate pad and stride widths. They are stored as they are, without the
  // minus one.
  static constexpr Field<RunMaxPool> kRunMaxPool[] = {
      Opcode<RunMaxPool, 6>(&W<3>),
      Count<RunMaxPool>("addr_count", &ActCount),
      List<RunMaxPool>("addr_list", kWd, &ActCapacity, &OutputsAndInput<RunMaxPool>),
      M<&RunMaxPool::output_height>("output_height", kHt),
      M<&RunMaxPool::output_width>("output_width", kWt),
      Position<RunMaxPool>("input_position", &ActCount, &InputPosition<RunMaxPool>),
      M<&RunMaxPool::input_height>("input_height", kHt),
      M<&RunMaxPool::input_width>("input_width", kWt),
      M<&RunMaxPool::input_stride>("input_stride", kWt),
      M<&RunMaxPool::top_pad>("top_pad", kPw),
      M<&RunMaxPool::left_pad>("left_pad", kPw),
      M<&RunMaxPool::pool_height>("pool_height", kPw),
      M<&RunMaxPool::pool_width>("pool_width", kPw),
      M<&RunMaxPool::y_stride>("y_stride", kPw),
      M<&RunMaxPool::x_stride>("x_stride", kPw),
      M<&RunMaxPool::pad_value>("pad_value", kA),
      M<&RunMaxPool::signed_input>("signed_input", &W<1>),
      Decs<RunMaxPool>(),
      Incs<RunMaxPool>(),
  };

  // A list row fills only the decoding state, so without this step the decoded record would have
  // no addresses.
  static void CompleteLoadTile(LoadTile& r, const DecodeState& s) { r.local_addr = s.list; }
  static void CompleteStoreTile(StoreTile& r, const DecodeState& s) {
    // The list is empty when the stored count exceeds the capacity; front() would then be
    // undefined, so the address becomes 0.
    r.local_addr = s.list.empty() ? 0 : s.list.front();
  }
  static void CompleteLoadWeight(LoadWeight& r, const DecodeState& s) { r.dest_addr = s.list; }
  static void CompleteRunPipeline(RunPipeline& r, const DecodeState& s) {
    // Runs after all fields are read, so the test sees the decoded pattern_selector. Without a
    // second input every entry is an output, and the stored position 0 must not remove the first
    // one.
    if (!RS::ReadsInput1(r)) {
      r.output_addr = s.list;
      return;
    }
    // When an output and the second input share an address, the list holds it twice; one copy
    // becomes the input and the other stays among the outputs.
    if (s.position < s.list.size()) r.input1_addr = s.list[s.position];
    r.output_addr = Without(s.list, s.position);
  }
};

}  // namespace nyra::axo::encoding
