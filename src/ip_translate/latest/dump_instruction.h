// The instruction label tables of the generic IP: one space-separated text table per
// instruction kind, one row per instruction, for reading translated programs by eye. Exported
// from the plug-in; nothing in the system calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <vector>

#include "axo/axo_latest/ip-api/src/encoding/records.h"
#include "axo/axo_latest/ip-api/src/encoding/units.h"
#include "ip_translate/label_rows.h"
#include "ip_translate/plugin_export.h"

namespace nyra::axo {

// Writes the label tables of `streams` into `dir`/instruction_label (created with its
// parents; the file system's exception when it cannot be): "conv.txt", "dwconv.txt",
// "load_tile.txt", "store_tile.txt", "load_weight.txt", "bias_add_setup.txt",
// "activation_setup.txt", "requantize_setup.txt", "scale_setup.txt", "run_pipeline.txt",
// "run_scale.txt" and "run_maxpool.txt", in instruction order per unit and units in order, the
// unit's index as the row's id. A kind without instructions gets an empty file.
NYRA_PLUGIN_EXPORT void DumpInstructionLabel(
    const std::filesystem::path& dir,
    const std::map<Unit, std::vector<LatestIpInstruction>>& streams);

// Appends the row of `instruction`, "<Kind> <id>" and its columns, to `stream`. A stream that
// is not open is opened on `path` (truncating it) and gets the kind's header line first; one
// that cannot be opened stays failed and its lines are lost. Address lists show their first
// address; an empty list throws std::out_of_range once the kind and id are written.
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const Convolution& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const DepthwiseConv& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const LoadTile& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const StoreTile& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const LoadWeight& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const BiasAddSetup& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const ActivationSetup& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RequantizeSetup& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const ScaleSetup& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunPipeline& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunScale& instruction);
NYRA_PLUGIN_EXPORT void DumpInstructionAsLabel(const std::filesystem::path& path,
                                               std::ofstream& stream, unsigned int id,
                                               const RunMaxPool& instruction);

}  // namespace nyra::axo
