// Instruction intake: simulator records decoded into queued instructions, per unit.
#include "ip_translate/orvik2c/sim_serdes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nop/serializer.h>
#include <nop/structure.h>
#include <nop/utility/stream_writer.h>

#include "ip_translate/orvik2c/reshaper_simulator.h"
#include "sim_test_util.h"

namespace nyra::sim {
namespace {

using testing::Ip;
using testing::ProbeSimulator;
using testing::SimProgram;
using Record = compile::SerDesInstruction<axo::IpSerDesVariant>;

// Serialises a value to the raw bytes that the intake receives. A write error is reported but does
// not stop the test, so the bytes may then be incomplete.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  nop::Serializer<nop::StreamWriter<std::stringstream>> serializer;
  EXPECT_FALSE(serializer.Write(value).has_error());
  const std::string bytes = serializer.writer().stream().str();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

template <typename T>
std::vector<uint8_t> RecordBytes(T instr) {
  // Wraps the instruction in the variant with a default location, the shape the decoder expects.
  // Tests that need a location build the record themselves.
  return Bytes(Record{axo::IpSerDesVariant(std::move(instr)), debug::Location{}});
}

// Returns the message so that tests can tell the reasons for refusal apart; "no error" means the
// record was accepted. Exceptions outside std::runtime_error pass through.
std::string DecodeError(const std::vector<uint8_t>& bytes) {
  try {
    DecodeSerDes<MainIpInstruction>(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(SimIntake, PlacesEveryKindAtItsPositionInTheSimulatorSet) {
  axo::MatMulLoadTile load;
  load.input_height = 7;
  axo::StoreTile store = testing::Store(12);
  axo::RunPipeline pipe;
  pipe.pattern_selector = 4;
  // Byte 3 of a record holds the variant index. The same instruction has index 6 after decoding,
  // so the two sets number their kinds differently and the index cannot simply be copied.
  EXPECT_EQ(RecordBytes(load)[3], 5);  // the serialised index
  Record located{axo::IpSerDesVariant(store), debug::Location{}};
  located.location.instr_id = 99;
  located.location.pane = 2;

  const SimInstruction<MainIpInstruction> a = DecodeSerDes<MainIpInstruction>(RecordBytes(load));
  ASSERT_EQ(a.instruction.index(), 6u);
  EXPECT_EQ(std::get<axo::MatMulLoadTile>(a.instruction), load);
  const SimInstruction<MainIpInstruction> b = DecodeSerDes<MainIpInstruction>(Bytes(located));
  ASSERT_EQ(b.instruction.index(), 5u);
  EXPECT_EQ(std::get<axo::StoreTile>(b.instruction), store);
  // The location belongs to the record and not to the instruction, and has to survive the change
  // of variant.
  EXPECT_EQ(b.location.instr_id, 99);
  EXPECT_EQ(b.location.pane, 2);
  EXPECT_EQ(DecodeSerDes<MainIpInstruction>(RecordBytes(pipe)).instruction.index(), 13u);

  // Bytes after the structure are not read.
  std::vector<uint8_t> longer = RecordBytes(load);
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(std::get<axo::MatMulLoadTile>(DecodeSerDes<MainIpInstruction>(longer).instruction),
            load);
}

// Three members where a record has two.
struct ThreeMembers {
  axo::IpSerDesVariant instruction;
  debug::Location location;
  int32_t extra = 0;
  NOP_STRUCTURE(ThreeMembers, instruction, location, extra);
};

TEST(SimIntake, RejectsRecordsThatDoNotDecode) {
  EXPECT_EQ(DecodeError({}), "Error deserializing: Stream Error");
  std::vector<uint8_t> past_end = RecordBytes(axo::RunConversion{});
  // Confirms that byte 3 is still the index before it is patched. 24 is one past the index of this
  // kind and must be refused.
  ASSERT_EQ(past_end[3], 23);
  past_end[3] = 24;
  EXPECT_EQ(DecodeError(past_end), "Error deserializing: Unexpected Variant Type");
  EXPECT_EQ(
      DecodeError(Bytes(ThreeMembers{axo::IpSerDesVariant(axo::LoadTile{}), debug::Location{}, 1})),
      "Error deserializing: Invalid Member Count");
  // An empty variant is valid in the serialised form, so the decoder refuses it in a separate step
  // with its own message.
  EXPECT_EQ(DecodeError(RecordBytes(axo::IpSerDesVariant{})), "Found empty variant");
}

TEST(SimIntake, SetInstructionsReplacesTheQueueOfTheTranslatedUnit) {
  ProbeSimulator sim;
  const compile::Unit load_unit{compile::Module::LOAD_TILE, 1};
  sim.SetInstructions(load_unit, {RecordBytes(testing::Load(1)), RecordBytes(testing::Load(2))});
  // The second call must drop both earlier records; adding to them would give a queue of three.
  sim.SetInstructions(load_unit, {RecordBytes(testing::Load(3))});
  const auto& queue = sim.modules().at(Ip(axo::Mod::LoadTile, 1)).queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(std::get<axo::LoadTile>(queue.at(0).instruction).local_addr, axo::AddressList{3});

  // An empty list creates an idle module with an empty queue.
  sim.SetInstructions(compile::Unit{compile::Module::ACTIVATION, 2}, {});
  EXPECT_TRUE(sim.modules().at(Ip(axo::Mod::Act, 2)).queue.empty());
  EXPECT_FALSE(sim.modules().at(Ip(axo::Mod::Act, 2)).running);
}

TEST(SimIntake, ErrorsLeaveEveryQueueAsItWas) {
  ProbeSimulator sim;
  const compile::Unit load_unit{compile::Module::LOAD_TILE, 0};
  sim.SetInstructions(load_unit, {RecordBytes(testing::Load(1))});
  // The first record is good and the second has no bytes. The old queue has to survive, so all
  // records must decode before it is replaced.
  EXPECT_THROW(sim.SetInstructions(load_unit, {RecordBytes(testing::Load(2)), {}}),
               std::runtime_error);
  try {
    sim.SetInstructions(compile::Unit{compile::Module::MERGE, 0}, {RecordBytes(testing::Load())});
    ADD_FAILURE() << "MERGE was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Found unsupported translated module MERGE");
  }
  // The unit is refused even with an empty list, so the module check does not depend on there
  // being a record.
  EXPECT_THROW(sim.SetInstructions(compile::Unit{compile::Module::PERMUTATOR, 0}, {}),
               std::runtime_error);
  // Neither refused unit may leave an idle module behind.
  ASSERT_EQ(sim.modules().size(), 1u);
  const auto& queue = sim.modules().at(Ip(axo::Mod::LoadTile, 0)).queue;
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(std::get<axo::LoadTile>(queue.at(0).instruction).local_addr, axo::AddressList{1});
}

TEST(SimIntake, TheReshaperQueuesActivationRecordsOnTheActUnit) {
  ReshaperSimulator sim(testing::ReshaperPreset(), {}, {});
  SimProgram<axo::ReshaperSerDesVariant> program;
  // The record is addressed to the permutator, while the queue must turn up on activation unit 0,
  // the one module that exists afterwards.
  program.Add(Ip(axo::Mod::Permutator, 0), axo::RunReshaper{});
  program.GiveTo(sim);
  ASSERT_EQ(sim.modules().size(), 1u);
  const auto& [unit, module] = *sim.modules().begin();
  EXPECT_EQ(unit, Ip(axo::Mod::Act, 0));
  ASSERT_EQ(module.queue.size(), 1u);
  // The position counts within the reshaper's own instruction set, not the one of the main
  // simulator used above.
  EXPECT_EQ(module.queue.at(0).instruction.index(), 1u);
}

}  // namespace
}  // namespace nyra::sim
