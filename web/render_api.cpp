// The render stage as the page calls it from JavaScript: the tape made of
// the converter's recordings (the WAV files its own WebAssembly build wrote)
// and silences, as tapeplay makes it, its map, and the tape rendered at any
// rate, shape, polarity, level and channel layout by tapeplay's renderer.
//
// One tape and one rendering at a time in an instance. The page hands bytes
// over in the instance's memory (take_bytes); texts come back as pointers
// to NUL-terminated strings valid until the next call that makes one.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/tape_layout.h"
#include "render/renderer.h"
#include "render/tape.h"
#include "signal/wav_stream.h"

namespace {

struct State {
  render::Tape tape;
  std::optional<render::Renderer> renderer;
  std::vector<std::uint8_t> in[2];  // the bytes the page hands over: CAS, WAV
  std::vector<std::uint8_t> out;    // frames rendered
  std::string text;
};

State& state() {
  static State s;
  return s;
}

std::span<const std::uint8_t> taken(int slot, std::size_t size) {
  const auto& bytes = state().in[slot];
  return std::span(bytes).first(std::min(size, bytes.size()));
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char* kHex = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const char* kind_name(render::StretchKind kind) {
  switch (kind) {
    case render::StretchKind::kSilence:
      return "silence";
    case render::StretchKind::kHeadLeadIn:
    case render::StretchKind::kDataLeadIn:
      return "lead-in";
    case render::StretchKind::kHeadBlock:
    case render::StretchKind::kDataHead:
      return "block";
    case render::StretchKind::kSector:
      return "sector";
  }
  return "silence";
}

bool in_head_block(render::StretchKind kind) {
  return kind == render::StretchKind::kHeadLeadIn || kind == render::StretchKind::kHeadBlock;
}

}  // namespace

extern "C" {

// Room for SIZE bytes in SLOT (0: a CAS file, 1: the converter's WAV file).
EMSCRIPTEN_KEEPALIVE std::uint8_t* take_bytes(int slot, std::size_t size) {
  auto& bytes = state().in[slot & 1];
  bytes.assign(size, 0);
  return bytes.data();
}

// Why the SIZE bytes of slot 0 are no CAS file the converter makes a whole
// tape of, or null when they are one.
EMSCRIPTEN_KEEPALIVE const char* cas_refusal(std::size_t size) {
  auto refusal = render::cas_refusal(taken(0, size));
  if (!refusal) return nullptr;
  state().text = *refusal;
  return state().text.c_str();
}

// An empty tape.
EMSCRIPTEN_KEEPALIVE void tape_clear() {
  state().renderer.reset();
  state().tape = {};
}

EMSCRIPTEN_KEEPALIVE void tape_add_silence(double seconds) {
  state().renderer.reset();
  render::add_silence(state().tape, render::converter_samples(seconds));
}

// Appends the file whose CAS bytes are in slot 0 and whose WAV, as the
// converter wrote it under the tape name NAME, is in slot 1. The CAS file
// must pass cas_refusal.
EMSCRIPTEN_KEEPALIVE void tape_add_file(std::size_t cas_size, std::size_t wav_size,
                                        const char* name) {
  state().renderer.reset();
  auto wav = taken(1, wav_size);
  render::add_converted_file(state().tape, taken(0, cas_size), name,
                             wav.subspan(std::min(wav.size(), WAV_HEADER_SIZE)));
}

// JSON: {"rate": the converter's, "samples": N, "files": [names], "parts":
// [{"kind", "label", "block", "file", "sector", "start", "end", "seek"},
// ...]}: the parts back to back in converter samples, "seek" where the
// lead-in of the part's block starts ("block" its name, "" for a silence),
// "sector" a sector's number (0 for other parts).
EMSCRIPTEN_KEEPALIVE const char* tape_map() {
  const render::Tape& tape = state().tape;
  std::string files;
  for (const render::TapeFile& f : tape.files)
    files += (files.empty() ? "" : ", ") + json_text(f.name);
  std::string parts;
  std::uint64_t seek = 0;
  for (std::size_t i = 0; i < tape.stretches.size(); ++i) {
    const render::Stretch& s = tape.stretches[i];
    std::uint64_t end = i + 1 < tape.stretches.size() ? tape.stretches[i + 1].start : tape.samples;
    if (end <= s.start) continue;
    bool silence = s.kind == render::StretchKind::kSilence;
    if (s.kind == render::StretchKind::kHeadLeadIn || s.kind == render::StretchKind::kDataLeadIn)
      seek = s.start;
    std::string block = silence ? "" : in_head_block(s.kind) ? "head block" : "data block";
    parts += (parts.empty() ? "{" : ", {");
    parts += "\"kind\": \"" + std::string(kind_name(s.kind)) +
             "\", \"label\": " + json_text(render::stretch_text(s)) + ", \"block\": \"" + block +
             "\", \"file\": " + std::to_string(s.file) +
             ", \"sector\": " + std::to_string(s.sector) +
             ", \"start\": " + std::to_string(s.start) + ", \"end\": " + std::to_string(end) +
             ", \"seek\": " + std::to_string(silence ? s.start : seek) + "}";
  }
  state().text = "{\"rate\": " + std::to_string(SAMPLE_RATE) +
                 ", \"samples\": " + std::to_string(tape.samples) + ", \"files\": [" + files +
                 "], \"parts\": [" + parts + "]}";
  return state().text.c_str();
}

// A rendering of the whole tape from its start; returns its frames. TYPE:
// 0 8-bit, 1 16-bit, 2 float; SHAPE: 0 square, 1 soft, 2 sine; STEREO: 0
// mono, 1 both, 2 left, 3 right, 4 opposite; LEVEL in dBFS, NaN for the
// converter's own.
EMSCRIPTEN_KEEPALIVE double render_begin(std::uint32_t rate, int type, int shape, int invert,
                                         double level, int stereo) {
  render::RenderFormat format;
  format.rate = std::clamp(rate, render::kMinRate, render::kMaxRate);
  format.type = static_cast<render::SampleType>(std::clamp(type, 0, 2));
  format.shape = static_cast<render::Shape>(std::clamp(shape, 0, 2));
  format.invert = invert != 0;
  if (!std::isnan(level)) format.level_dbfs = std::clamp(level, -60.0, 0.0);
  format.stereo = static_cast<render::Stereo>(std::clamp(stereo, 0, 4));
  state().renderer.emplace(state().tape.runs, format);
  return static_cast<double>(state().renderer->frames());
}

// Renders up to FRAMES more frames; returns where they are (render_count
// says how many bytes), null at the end.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* render_next(std::size_t frames) {
  auto& s = state();
  if (!s.renderer) return nullptr;
  s.out.resize(frames * render::frame_bytes(s.renderer->format()));
  std::size_t done = s.renderer->render(s.out);
  s.out.resize(done * render::frame_bytes(s.renderer->format()));
  return done > 0 ? s.out.data() : nullptr;
}

EMSCRIPTEN_KEEPALIVE std::size_t render_count() {
  return state().out.size();
}

}  // extern "C"
