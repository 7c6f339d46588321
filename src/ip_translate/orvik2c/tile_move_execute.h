// The functional model of the tile moves between the external data buffer and the on-chip
// memories: LoadTile (with its check against the host's reference tensors), StoreTile and
// MatMulStoreTile. Every access outside a buffer, lane or row throws std::out_of_range; the
// writes made before stay.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "axo/axo_orvik2c/ip-api/src/encoding/records.h"
#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/act_state.h"
#include "ip_translate/orvik2c/dump_transaction.h"
#include "ip_translate/orvik2c/reference_index.h"
#include "ir/location.h"
#include "ir/tensor.h"

namespace nyra::sim {
inline namespace orvik2c {

// The data memory: one unsigned byte vector per lane, indexed by address.
using DataMemory = std::vector<std::vector<uint8_t>>;

// Copies a tile from the external buffer to every address of `local_addr`. With reference
// buffers given (and the location not exempt) each loaded channel is compared with the
// tensor's reference: a difference is reported on standard error and throws std::runtime_error
// "Output mismatch found during execution". A reference index outside the tensor's shape
// throws std::out_of_range before it is read. Only loads into the data memory are modelled.
// `isa` picks the vector form of untraced rows; every form leaves the same bytes. A lane n
// with (*zeroed)[n] not 0, one of LoadTileZeroLanes whose rows the load writes hold zeros
// already, may be left as it is.
void ExecuteLoadTile(const axo::LoadTile& instr, DumpTransaction& log,
                     const std::vector<uint8_t>& ext, DataMemory& data_mem,
                     const ReferenceBuffers& buffers, const debug::Location& location,
                     const ReferenceShapes& shapes, int channels, int data_row_merge,
                     cpu::Isa isa = cpu::KernelIsa(), const std::vector<uint8_t>* zeroed = nullptr);

// The lanes, 1 of `channels`, that ExecuteLoadTile writes zeros only to, whatever the external
// bytes: those whose channel (n, or n modulo data_row_merge for a duplicating load) lies past
// the tile's depth. None for an fp32 load or a merge a duplicating load cannot divide by.
std::vector<uint8_t> LoadTileZeroLanes(const axo::LoadTile& instr, int channels,
                                       int data_row_merge);

// Copies a tile from the data memory (or the weight memory) to the external buffer, widening
// bf16 values to float32 when asked. A lane or byte outside the memories throws
// std::out_of_range, the bytes stored before it staying. `isa` picks the vector form of
// untraced byte rows; every form leaves the same bytes.
void ExecuteStoreTile(const axo::StoreTile& instr, DumpTransaction& log, std::vector<uint8_t>& ext,
                      const DataMemory& data_mem, const WeightMemory& weight_mem, int channels,
                      cpu::Isa isa = cpu::KernelIsa());

// One past the last local offset from each local address that ExecuteMatMulLoadTile writes on
// `lanes` lanes (converted blocks pair up into one stride); 0 when it writes nothing.
int64_t MatMulLoadRows(const axo::MatMulLoadTile& instr, int lanes);

// Loads a matrix tile in column blocks of `lanes` bytes into the data memory, or the weight
// memory when dest_mem_type is not 0, converting fp32 values to bf16 (two blocks to one word)
// when asked. The converted values are compared with the tensor's reference when reference
// buffers hold the location's tensor and the location is not exempt.
void ExecuteMatMulLoadTile(const axo::MatMulLoadTile& instr, DumpTransaction& log,
                           const std::vector<uint8_t>& ext, DataMemory& data_mem,
                           WeightMemory& weight_mem, const ReferenceBuffers& buffers,
                           const debug::Location& location, const ReferenceShapes& shapes,
                           int lanes, cpu::Isa isa = cpu::KernelIsa());

// Stores a matrix result in column blocks of `lanes` bytes.
void ExecuteMatMulStoreTile(const axo::MatMulStoreTile& instr, DumpTransaction& log,
                            std::vector<uint8_t>& ext, const DataMemory& data_mem,
                            const WeightMemory& weight_mem, int lanes);

}  // namespace orvik2c
}  // namespace nyra::sim
