// tapetone: a TVC emulator's CAS file as a WAV recording in the TVC's own
// cassette format. The road of a run (app/run_sequence.cpp):
//   1. the command line, the usage text, the tape name (typed or from the WAV name);
//   2. the CAS file opened, the WAV file created, its header template written;
//   3. WRITE_TVC_FILE (tape/tape_writer.cpp): the CAS header read and reported
//      (tape/cas_reader.cpp), then silences, the head block, the data block head
//      and the sectors, every byte as pulses (signal/byte_encoder.cpp) appended to
//      the WAV stream (signal/wav_stream.cpp);
//   4. the sample count printed and written into the WAV header, files closed, banner.
// A failure on the way stops the run through RUNTIME_ERROR (base/runtime_error.cpp).
#include <string_view>
#include <vector>

#include "app/run_sequence.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RUN(args);
}
