/*
 * Plays a finished tape through PortAudio with blocking writes, in one loop that also reads keys
 * and shows progress. Each pass takes a key, works out which converter sample is being heard, acts
 * on the key, then renders and writes one chunk; the blocking write sets the pace. Positions come
 * in two units: output frames inside the renderer and converter samples in the tape's map, with
 * the renderer converting between them. The library and stream are held by objects whose
 * destructors release them, so early error returns need no cleanup.
 */
#include "play/playback.h"

#include <fcntl.h>
#include <portaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "play/terminal.h"
#include "render/renderer.h"

namespace play {

namespace {

// One chunk is the step at which keys are noticed: 1024 frames at 44,100 Hz last about 23 ms.
constexpr unsigned long kChunkFrames = 1024;
constexpr std::size_t kRowCells = 24;
constexpr int kStatusEveryMs = 100;

void say(const std::string& line) {
  std::cerr << line << "\n" << std::flush;
}

// Rounds to the nearest second, so 59.6 gives "1:00", and shows a negative time as "0:00".
std::string clock_text(double seconds) {
  auto s = static_cast<long>(std::max(0.0, seconds) + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::string format_text(const render::RenderFormat& f) {
  const char* bits = f.type == render::SampleType::kU8    ? "8-bit"
                     : f.type == render::SampleType::kS16 ? "16-bit"
                                                          : "float";
  const char* shape = f.shape == render::Shape::kSquare ? "square"
                      : f.shape == render::Shape::kSoft ? "soft"
                                                        : "sine";
  return std::to_string(f.rate) + " Hz, " + bits + ", " +
         (f.stereo == render::Stereo::kMono ? "mono" : "stereo") + ", " + shape +
         (f.invert ? ", inverted" : "");
}

PaSampleFormat sample_format(render::SampleType type) {
  switch (type) {
    case render::SampleType::kU8:
      return paUInt8;
    case render::SampleType::kS16:
      return paInt16;
    case render::SampleType::kFloat:
      return paFloat32;
  }
  // Reached only by a value that is none of the enumerators.
  return paUInt8;
}

// PortAudio's start: its host libraries (ALSA's, JACK's) say on standard
// error what they did not find while it looks for devices, which is none of
// the user's business; what matters comes back as its error code.
PaError initialize_quietly() {
  // Flushed first, so that text already waiting goes to the real standard error and not to
  // /dev/null.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Redirects only when both descriptors are there, since without the saved copy standard error
  // could not be restored. Otherwise PortAudio starts with its messages showing.
  if (saved >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  PaError e = Pa_Initialize();
  if (saved >= 0 && null >= 0) ::dup2(saved, STDERR_FILENO);
  if (saved >= 0) ::close(saved);
  if (null >= 0) ::close(null);
  return e;
}

// Keeps the library started for as long as the object lives. play_tape() declares it before the
// Stream, so the stream is closed before the library ends.
class PortAudio {
 public:
  PortAudio() : error_(initialize_quietly()) {}
  ~PortAudio() {
    // Pa_Terminate() must only match a successful Pa_Initialize().
    if (error_ == paNoError) Pa_Terminate();
  }
  // A copy would end the library twice.
  PortAudio(const PortAudio&) = delete;
  PortAudio& operator=(const PortAudio&) = delete;
  PaError error() const { return error_; }

 private:
  PaError error_;
};

// Owns the PortAudio stream. The pointer stays null until Pa_OpenStream() fills it through out(),
// and then nothing needs closing.
class Stream {
 public:
  Stream() = default;
  ~Stream() {
    if (stream_ != nullptr) Pa_CloseStream(stream_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  PaStream** out() { return &stream_; }
  PaStream* get() const { return stream_; }

 private:
  PaStream* stream_ = nullptr;
};

bool is_lead_in(const render::Stretch& p) {
  return p.kind == render::StretchKind::kHeadLeadIn || p.kind == render::StretchKind::kDataLeadIn;
}

// What the player shows and where it moves, from the tape's map.
class Progress {
 public:
  Progress(const render::Tape& tape, bool status_line, bool quiet)
      : tape_(tape), status_line_(status_line && !quiet), quiet_(quiet) {
    // The width is read once, so a later change of the window's size is not followed. If it cannot
    // be read, columns_ stays 0 and lines are not shortened.
    winsize size{};
    if (status_line_ && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) columns_ = size.ws_col;
  }

  // Converter sample AT is playing now.
  void show(std::uint64_t at, bool paused) {
    // Without a status line, a plain line is printed only when the stretch changes and the new one
    // is a lead-in, so each block is announced once as it starts and not on every call.
    std::size_t part = render::stretch_at(tape_, at);
    if (!status_line_ && !quiet_ && part != last_part_ && is_lead_in(tape_.stretches[part])) {
      const render::Stretch& p = tape_.stretches[part];
      const render::TapeFile& f = tape_.files[p.file];
      unsigned sectors = SECTORS_FOR(f.data_bytes);
      say(p.kind == render::StretchKind::kHeadLeadIn
              ? name(p) + ": head block"
              : name(p) + ": data block, " + std::to_string(sectors) +
                    (sectors == 1 ? " sector" : " sectors"));
    }
    last_part_ = part;
    if (!status_line_) return;
    const render::Stretch& p = tape_.stretches[part];
    double elapsed = static_cast<double>(at) / SAMPLE_RATE;
    double total = static_cast<double>(tape_.samples) / SAMPLE_RATE;
    // Integer division gives the number of full cells: halfway through, 24 cells give 12 marks and
    // the arrow goes in the thirteenth. At the end all 24 are full and there is no arrow. The zero
    // test avoids dividing by an empty tape's length.
    std::size_t played =
        tape_.samples == 0 ? 0 : static_cast<std::size_t>(kRowCells * at / tape_.samples);
    std::string row(kRowCells, '-');
    std::fill(row.begin(), row.begin() + static_cast<long>(std::min(played, kRowCells)), '#');
    if (played < kRowCells) row[played] = '>';
    std::string line = "[" + row + "] " + name(p) + ", " + render::stretch_text(p) + "  " +
                       clock_text(elapsed) + " elapsed, " + clock_text(total - elapsed) + " left" +
                       (paused ? "  (paused)" : "");
    // Within the terminal's width: a line that wraps is not written over.
    if (columns_ > 1 && line.size() >= columns_) line.resize(columns_ - 1);
    // The carriage return writes over the previous line, and the escape sequence clears what is
    // left of a longer one.
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
    shown_ = true;
  }

  // Ends the status line, if one is shown.
  void finish() {
    // Moves off the status line so that a following message starts on its own line. A second call
    // does nothing.
    if (shown_) std::cerr << "\n" << std::flush;
    shown_ = false;
  }

  // The lead-in of the block before the one playing at AT (its own, for the first).
  std::uint64_t back_from(std::uint64_t at) const {
    std::uint64_t playing = 0;
    std::uint64_t before = 0;
    // Relies on the stretches being in tape order. With lead-ins at 100, 500 and 900 and AT at
    // 600, playing ends as 500 and before as 100, so the result is 100. With AT at 200 there is no
    // earlier block and the result is 100 again.
    for (const render::Stretch& p : tape_.stretches) {
      if (!is_lead_in(p) || p.start > at) continue;
      before = playing;
      playing = p.start;
    }
    return before != 0 || playing == 0 ? before : playing;
  }
  // The next lead-in after AT; the tape's end when there is none.
  std::uint64_t forward_from(std::uint64_t at) const {
    for (const render::Stretch& p : tape_.stretches)
      if (is_lead_in(p) && p.start > at) return p.start;
    return tape_.samples;
  }

 private:
  std::string name(const render::Stretch& p) const {
    const std::string& n = tape_.files[p.file].name;
    return n.empty() ? "(no name)" : n;
  }

  // Held by reference: the tape must outlive this object and stay unchanged.
  const render::Tape& tape_;
  bool status_line_;
  bool quiet_;
  // A value no stretch index has, so the first call to show() counts as a change.
  std::size_t last_part_ = static_cast<std::size_t>(-1);
  bool shown_ = false;
  std::size_t columns_ = 0;  // of the terminal, 0 when not known
};

// The runs of the first file's head lead-in: the converter's own steady tone.
std::vector<render::Run> lead_in_tone(const render::Tape& tape) {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  // The tone ends where the next stretch starts, so the last stretch is not looked at. If no head
  // lead-in is found, from and to stay 0, no run fits and the tone is empty.
  for (std::size_t i = 0; i + 1 < tape.stretches.size(); ++i) {
    if (tape.stretches[i].kind == render::StretchKind::kHeadLeadIn) {
      from = tape.stretches[i].start;
      to = tape.stretches[i + 1].start;
      break;
    }
  }
  std::vector<render::Run> tone;
  std::uint64_t at = 0;
  for (const render::Run& r : tape.runs) {
    // Runs carry lengths, not positions, so at adds these up to place each run's start.
    if (at >= from && at < to && r.level() != render::Level::kSilent) tone.push_back(r);
    at += r.samples();
  }
  // Whole periods only, high half first, so that the tone loops without a seam.
  if (!tone.empty() && tone.front().level() == render::Level::kLow) tone.erase(tone.begin());
  if (tone.size() % 2 != 0) tone.pop_back();
  return tone;
}

// Moves sound from a renderer to the stream. It holds no renderer itself, so the calibration tone
// and the tape share one Player and its buffer.
class Player {
 public:
  Player(PaStream* stream, const render::RenderFormat& format, double latency)
      : stream_(stream),
        chunk_(kChunkFrames * render::frame_bytes(format)),
        latency_frames_(static_cast<std::uint64_t>(latency * format.rate)) {}

  // Writes the next chunk of RENDERER; false at its end or on a failure.
  bool write_next(render::Renderer& renderer) {
    std::size_t frames = renderer.render(chunk_);
    if (frames == 0) return false;
    PaError e = Pa_WriteStream(stream_, chunk_.data(), static_cast<unsigned long>(frames));
    // An underflow tells of a gap that has already happened, so playing goes on. Any other error
    // leaves its text in error_, which is how callers tell a failure from the renderer's end.
    if (e != paNoError && e != paOutputUnderflowed) {
      error_ = Pa_GetErrorText(e);
      return false;
    }
    return true;
  }
  // The frame the listener hears now.
  std::uint64_t heard(const render::Renderer& renderer) const {
    // The renderer runs ahead of the ear by the latency: position 10,000 less 4410 is 5590. Before
    // that much has been written the answer is 0, since the unsigned subtraction would wrap.
    return renderer.position() > latency_frames_ ? renderer.position() - latency_frames_ : 0;
  }
  const std::string& error() const { return error_; }

 private:
  PaStream* stream_;
  std::vector<std::uint8_t> chunk_;
  std::uint64_t latency_frames_;
  std::string error_;
};

// Repeats the tone until a key comes. Returns false only when the sound card fails; an interrupt
// returns true, and the caller's loop then sees it and stops.
bool calibrate(Player& player, const render::Tape& tape, const render::RenderFormat& format,
               Terminal& terminal, bool quiet) {
  std::vector<render::Run> tone = lead_in_tone(tape);
  // Without this, an empty tone would make the loop below seek to its start forever.
  if (tone.empty()) return true;
  render::Renderer renderer(tone, format);
  if (!quiet) {
    say("Calibrating: the lead-in tone plays. Set the player's volume to about three quarters "
        "(the TVC wants a strong signal, never a distorted one); press any key to go on.");
  }
  for (;;) {
    if (!player.write_next(renderer)) {
      if (!player.error().empty()) return false;
      // The end of the tone was reached without an error, so it starts over.
      renderer.seek(0);
      continue;
    }
    // Once input has ended no key can come, so waiting would never finish.
    if (terminal.interrupted() || terminal.input_ended()) return true;
    if (terminal.next_key(0) != Key::kNone) return true;
  }
}

}  // namespace

int play_tape(const render::Tape& tape, const Options& options) {
  PortAudio audio;
  auto fail = [](const std::string& what) {
    std::cerr << "tapeplay: the sound card: " << what << "\n";
    return 1;
  };
  if (audio.error() != paNoError) return fail(Pa_GetErrorText(audio.error()));
  PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (info == nullptr) return fail("no output device");
  render::RenderFormat format = options.format;
  if (!options.rate_given) {
    // The device gives its rate as a double; it is rounded to whole hertz and kept within what the
    // renderer accepts.
    format.rate = static_cast<std::uint32_t>(std::clamp(
        std::round(info->defaultSampleRate), double{render::kMinRate}, double{render::kMaxRate}));
  }
  PaStreamParameters out{};
  out.device = device;
  out.channelCount = static_cast<int>(render::channels(format));
  out.sampleFormat = sample_format(format.type);
  // High latency gives more buffer against gaps. The delay it adds is taken off again in
  // Player::heard().
  out.suggestedLatency = info->defaultHighOutputLatency;
  Stream stream;
  // No input parameters makes the stream output only, and no callback makes it one that is fed by
  // Pa_WriteStream().
  PaError e = Pa_OpenStream(stream.out(), nullptr, &out, format.rate, kChunkFrames, paClipOff,
                            nullptr, nullptr);
  if (e != paNoError) return fail(Pa_GetErrorText(e));
  const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream.get());
  // Uses the latency the stream really got, which may differ from the one suggested, or 0 when it
  // is not known.
  Player player(stream.get(), format, stream_info ? stream_info->outputLatency : 0);

  Terminal terminal;
  bool status_line = ::isatty(STDERR_FILENO) != 0;
  Progress progress(tape, status_line, options.quiet);
  render::Renderer renderer(tape.runs, format);
  if ((e = Pa_StartStream(stream.get())) != paNoError) return fail(Pa_GetErrorText(e));
  if (options.calibrate && !calibrate(player, tape, format, terminal, options.quiet)) {
    return fail(player.error());
  }
  if (!options.quiet) {
    say("On the TVC type LOAD and press RETURN: the tape plays now (" + format_text(format) + ", " +
        clock_text(static_cast<double>(tape.samples) / SAMPLE_RATE) + ").");
  }
  bool paused = false;
  // Starts at the full interval so that the first chunk already draws the status.
  int since_status = kStatusEveryMs;
  for (;;) {
    if (terminal.interrupted()) break;
    // While paused nothing is written, so waiting for a key up to 100 ms keeps the loop from
    // spinning. While playing it must not wait, or the sound card could run dry.
    Key key = terminal.next_key(paused ? kStatusEveryMs : 0);
    std::uint64_t now = renderer.converter_sample_at(player.heard(renderer));
    if (key == Key::kQuit) break;
    if (key == Key::kPause) {
      paused = !paused;
      // Pa_StopStream() lets the buffers already written play out, so the pause loses no pulses.
      e = paused ? Pa_StopStream(stream.get()) : Pa_StartStream(stream.get());
      if (e != paNoError) {
        progress.finish();
        return fail(Pa_GetErrorText(e));
      }
    } else if (key == Key::kBack || key == Key::kForward) {
      std::uint64_t to = key == Key::kBack ? progress.back_from(now) : progress.forward_from(now);
      // The target is a converter sample and the renderer seeks in output frames, hence the
      // conversion. It works while paused too, and playing resumes from there.
      renderer.seek(renderer.frame_at(to));
      now = to;
    }
    // The stream is stopped, and writing to it would fail, so the pass ends here.
    if (paused) {
      progress.show(now, true);
      continue;
    }
    if (!player.write_next(renderer)) {
      if (!player.error().empty()) {
        progress.finish();
        return fail(player.error());
      }
      // Waits until the last buffers have been heard before the status shows the tape's end;
      // leaving at once would cut its final pulses off.
      Pa_StopStream(stream.get());
      progress.show(tape.samples, false);
      break;
    }
    // Adds the chunk's length in whole milliseconds: 23 at 44,100 Hz, so the status is drawn on
    // every fifth chunk, at 115. A key draws it at once.
    since_status += static_cast<int>(1000 * kChunkFrames / format.rate);
    if (since_status >= kStatusEveryMs || key != Key::kNone) {
      progress.show(renderer.converter_sample_at(player.heard(renderer)), false);
      since_status = 0;
    }
  }
  // After a quit or interrupt the buffered sound is dropped, so the tape falls silent at once. At
  // the normal end the stream is already stopped and nothing is cut.
  if (terminal.interrupted() || !Pa_IsStreamStopped(stream.get())) Pa_AbortStream(stream.get());
  progress.finish();
  return 0;
}

}  // namespace play
