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

#include "base/platform.h"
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
  // A write past the file size limit, or to a pipe whose reader has gone,
  // fails with its error and is reported, as the converter's do.
  WRITE_FAILURES_AS_ERRORS();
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
  std::vector<const play::CasInput*> playable;
  for (const play::CasInput& in : inputs)
    if (!in.refusal) playable.push_back(&in);
  if (playable.empty()) return kStatusRefused;
  render::Tape tape;
  // Silences and files onto the tape; with FEED, published as they come.
  auto make_tape = [&](render::RunFeed* feed) {
    for (const play::CasInput* in : playable) {
      if (auto warning = play::name_warning(in->name); warning && !o.quiet) {
        fail("warning: " + in->label + ": " + *warning);
      }
      render::add_silence(
          tape, render::converter_samples(tape.files.empty() ? o.lead_seconds : o.gap_seconds));
      if (feed != nullptr && !tape.runs.empty()) feed->publish(tape.runs.size() - 1);
      render::add_file(tape, in->bytes, play::cut_name(in->name), feed);
    }
  };
  int status = kStatusDone;
  std::optional<std::string> failure;
  if (o.output && *container == play::Container::kWav && *o.output != "-") {
    // A WAV file is written while the converter still runs: room for every
    // run first (one silence before each file), so that none moves.
    std::size_t room = 0;
    for (const play::CasInput* in : playable)
      room += render::runs_bound(in->bytes) + 1;
    tape.runs.reserve(room);
    failure = play::write_wav_while_made(*o.output, o.format, tape,
                                         [&](render::RunFeed& feed) { make_tape(&feed); });
  } else {
    make_tape(nullptr);
    if (o.output) {
      failure = play::write_tape(*o.output, *container, render::Renderer(tape.runs, o.format));
    } else {
      status = play::play_tape(tape, o);
    }
  }
  if (failure) {
    fail(*failure);
    status = kStatusRefused;
  }
  if (status != kStatusDone) return status;
  return any_refused ? kStatusRefused : kStatusDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run(args);
}
