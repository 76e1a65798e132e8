// tapeplay: CAS files played into a TVC as one tape, through the sound card
// or into a file. The road of a run:
//   1. the command line (options.cpp);
//   2. every FILE read, archives opened, each CAS file checked and named
//      (inputs.cpp); a refused file is named with its reason before anything
//      plays;
//   3. each file's pulses made by the converter's own code, the files joined
//      into one tape with silences between (render/);
//   4. the tape rendered in the format asked for and written (tape_writer.cpp)
//      or played (playback.cpp).
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "play/inputs.h"
#include "play/options.h"
#include "play/playback.h"
#include "play/tape_writer.h"
#include "render/tape.h"

namespace {

constexpr int kStatusDone = 0;
constexpr int kStatusRefused = 1;
constexpr int kStatusUsage = 2;

void fail(const std::string& message) {
  std::cerr << "tapeplay: " << message << "\n";
}

int run(std::span<const std::string_view> args) {
  play::Options o;
  try {
    o = play::parse_options(args);
  } catch (const play::UsageError& e) {
    fail(e.message);
    return kStatusUsage;
  }
  if (o.help) {
    std::cout << play::kUsage;
    return kStatusDone;
  }
  if (o.version) {
    std::cout << "tapeplay " << TAPEPLAY_VERSION << "\n";
    return kStatusDone;
  }
  std::optional<play::Container> container;
  if (o.output) {
    container = play::container_for(*o.output);
    if (!container) {
      fail("-o " + *o.output + ": the extension names no format written (.wav, .flac, .aiff)");
      return kStatusUsage;
    }
    if (auto why = play::container_refusal(*container, o.format)) {
      fail("-o " + *o.output + ": " + *why);
      return kStatusUsage;
    }
  }

  std::vector<play::CasInput> inputs;
  for (const std::string& file : o.files) {
    for (play::CasInput& in : play::read_inputs(file))
      inputs.push_back(std::move(in));
  }
  if (o.name) {
    if (inputs.size() != 1) {
      fail("--name is for a single file; " + o.files.front() + " holds " +
           std::to_string(inputs.size()));
      return kStatusUsage;
    }
    inputs.front().name = *o.name;
  }
  bool any_refused = false;
  for (const play::CasInput& in : inputs) {
    if (in.refusal) {
      fail(in.label + ": " + *in.refusal);
      any_refused = true;
    }
  }
  if (any_refused && o.strict) return kStatusRefused;
  render::Tape tape;
  for (const play::CasInput& in : inputs) {
    if (in.refusal) continue;
    if (auto warning = play::name_warning(in.name); warning && !o.quiet) {
      fail("warning: " + in.label + ": " + *warning);
    }
    render::add_silence(
        tape, render::converter_samples(tape.files.empty() ? o.lead_seconds : o.gap_seconds));
    render::add_file(tape, in.bytes, play::cut_name(in.name));
  }
  if (tape.files.empty()) return kStatusRefused;
  int status = kStatusDone;
  if (o.output) {
    render::Renderer renderer(tape.runs, o.format);
    if (auto why = play::write_tape(*o.output, *container, renderer)) {
      fail(*why);
      status = kStatusRefused;
    }
  } else {
    status = play::play_tape(tape, o);
  }
  if (status != kStatusDone) return status;
  return any_refused ? kStatusRefused : kStatusDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run(args);
}
