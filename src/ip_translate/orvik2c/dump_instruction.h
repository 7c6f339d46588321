// The label writers of the orvik2c plug-in: one row per instruction record appended to a
// space-separated text table, for reading programs by eye. Exported from the plug-in; nothing in
// the system calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "ip_translate/label_rows.h"
#include "ip_translate/plugin_export.h"

namespace nyra::axo {

// Appends the row of `record`, "<Kind> <id>" and its columns, to `stream`. A stream that is not
// open is opened on `path` (truncating it) and gets the kind's header line first; a stream
// that cannot be opened throws std::runtime_error naming the path. Several kinds written to
// one stream share the header of the first. An empty address list throws std::out_of_range
// once the kind and id are written. Kinds without a row format throw std::invalid_argument
// and leave the stream untouched.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const Convolution& record);
// Overload resolution on the record's static type picks the row format. A caller that holds an
// instruction variant has to visit it and pass on the alternative inside, because the variant
// itself matches none of these overloads.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const DepthwiseConv& record);
// Keep one stream open for the whole program. If it is closed between two calls, the next call
// opens the path again, truncates it and loses the rows written so far.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const MatMul& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const DataMemToAccMem& record);
// The local_addr of this record is a list of destinations, for which the timing model reserves one
// bank per entry, so a caller has to make sure it is not empty before asking for a row.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const LoadTile& record);
// Unlike LoadTile, this record has a single local_addr: a tile is stored from one place but may be
// loaded into several.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const StoreTile& record);
// MatMulLoadTile belongs to the instruction sets of both the main IP and the reshaper IP, and this
// one overload serves both. The signature carries no IP, so a caller that dumps both has to keep
// them apart by stream or by id.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const MatMulLoadTile& record);
// Shared by the main IP and the reshaper IP in the same way as MatMulLoadTile, but with one local
// address instead of a list.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const MatMulStoreTile& record);
// The source is one address and dest_addr a list. Each side has its own memory selector, so
// despite the kind's name neither side is fixed to one memory.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const DataMemToWeightMem& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const BiasAddSetup& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const ActivationSetup& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RequantizeSetup& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const ScaleSetup& record);
// output_addr is a list. When an empty one throws, the stream already holds the kind and id
// without the rest of the row, so a caller that catches the exception and goes on has to end that
// line first.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunPipeline& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunScale& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunMaxPool& record);
// The Bf16 kinds are record types of their own, not a flag on the integer kinds, and a stream gets
// no second header when the kind changes. Use one stream per kind where the header has to match
// the columns below it.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const BiasAddSetupBf16& record);
// A caller that walks a mixed program can catch std::invalid_argument and go on with the next
// record, since a kind without a row format leaves neither a partial row nor a newly created file
// behind.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const ApproxSetupBf16& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const ConversionSetupBf16& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunPipelineBf16& record);
// Besides the two data inputs of RunPipelineBf16, this record has a batch count and a weight
// address that replaces the accumulator input when w_mem_en is set.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const MatMulRunPipeline& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunMaxPoolBf16& record);
// The source may lie in data or weight memory, chosen by src_mem_type, so input_addr can't be read
// without that selector.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunMaxBf16& record);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunConversion& record);
// The timing model shifts this record's input and output addresses right by 4 before it looks up
// their banks, but takes code_addr as it is. Apply the same shift before comparing its data
// addresses with those of other kinds.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunReshaper& record);

}  // namespace nyra::axo
