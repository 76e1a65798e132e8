/*
 * Turns the argument list into an Options value, or throws UsageError with a message ready to
 * print. parse_options() walks the arguments once, handing each option's text to a small converter
 * that checks syntax and range, and then checks the rules that span several options. The
 * converters throw as well, so an Options value that is returned has passed every check made here.
 * The usage text is plain data and repeats limits and defaults that are set elsewhere, so it must
 * be changed along with them.
 */
#include "play/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace play {

namespace {

// The error text in seconds() spells this limit out, so the two must change together.
constexpr double kMaxSilenceSeconds = 3600;
// The lower bound for --level; its error message in parse_options() repeats the number.
constexpr double kMinLevelDbfs = -60;

// The whole text must be a number: "2s" stops at the "s" and is refused, as is an empty text.
// from_chars ignores the locale, so the decimal sign is a point everywhere.
double number(std::string_view option, std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan", which would slip through or upset the range checks of
  // the callers, so they are refused here.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    throw UsageError{std::string(option) + " needs a number, not '" + std::string(text) + "'"};
  }
  return v;
}

double seconds(std::string_view option, std::string_view text) {
  double v = number(option, text);
  // Both ends are allowed, so 0 gives no silence at all.
  if (v < 0 || v > kMaxSilenceSeconds) {
    throw UsageError{std::string(option) + " needs seconds from 0 to 3600, not '" +
                     std::string(text) + "'"};
  }
  return v;
}

// Takes whole numbers only: "44100.5" leaves text over, and "-1" fails because from_chars takes no
// minus sign for an unsigned type. A number too large for 32 bits comes back as an error in ec,
// not as a wrapped value.
std::uint32_t rate(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < render::kMinRate ||
      v > render::kMaxRate) {
    throw UsageError{"--rate needs a rate from 8000 to 192000 Hz, not '" + std::string(text) + "'"};
  }
  return v;
}

// Looks TEXT up in a table of words, matching case exactly. The table's length is deduced from the
// array, so a new row needs no other change here.
template <class T, std::size_t N>
T choice(std::string_view option, std::string_view text,
         const std::pair<std::string_view, T> (&choices)[N]) {
  for (const auto& [word, value] : choices)
    if (word == text) return value;
  // The message is built from the same table, in its order, so it cannot fall behind: for kBits it
  // reads "--bits needs 8|16|float, not '24'".
  std::string words;
  for (const auto& [word, value] : choices) {
    if (!words.empty()) words += '|';
    words += word;
  }
  throw UsageError{std::string(option) + " needs " + words + ", not '" + std::string(text) + "'"};
}

constexpr std::pair<std::string_view, render::SampleType> kBits[] = {
    {"8", render::SampleType::kU8},
    {"16", render::SampleType::kS16},
    {"float", render::SampleType::kFloat}};
constexpr std::pair<std::string_view, render::Shape> kShapes[] = {
    {"square", render::Shape::kSquare},
    {"soft", render::Shape::kSoft},
    {"sine", render::Shape::kSine}};
// Mono has no word here, so it cannot be asked for by name; it is what the usage text calls the
// default of one channel.
constexpr std::pair<std::string_view, render::Stereo> kStereo[] = {
    {"both", render::Stereo::kBoth},
    {"left", render::Stereo::kLeft},
    {"right", render::Stereo::kRight},
    {"opposite", render::Stereo::kOpposite}};

}  // namespace

// The words and ranges listed here are not derived from the tables and limits above; a change
// there needs one here too.
const std::string_view kUsage =
    "Usage: tapeplay [options] FILE...\n"
    "Plays CAS files into a TVC through the sound card, as one tape, or writes\n"
    "that tape to a file. FILE is a CAS file, a ZIP or tar archive of CAS files,\n"
    "or - for a CAS file on standard input.\n"
    "\n"
    "  -o FILE           write the tape to FILE (WAV, FLAC or AIFF by its\n"
    "                    extension; - writes WAV to standard output)\n"
    "  --rate HZ         sample rate, 8000 to 192000 (default: the sound card's\n"
    "                    own; 44100 in a file)\n"
    "  --bits 8|16|float sample type (default 8)\n"
    "  --shape square|soft|sine\n"
    "                    waveform (default square, as the converter writes it)\n"
    "  --invert          inverted polarity\n"
    "  --level DBFS      peak level, -60 to 0 dBFS (default the converter's, -0.56)\n"
    "  --stereo both|left|right|opposite\n"
    "                    two channels (default one)\n"
    "  --gap SECONDS     silence between files (default 2)\n"
    "  --lead SECONDS    silence before the first file (default 1)\n"
    "  --name NAME       the tape name of a single file (default its file name)\n"
    "  --strict          play nothing when any file is refused\n"
    "  --calibrate       play the lead-in tone until a key is pressed, first\n"
    "  --quiet           print nothing but errors\n"
    "  -h, --help        this text\n"
    "  --version         the program's version\n"
    "\n"
    "Keys while playing: Space pauses, Left and Right go to the previous or\n"
    "next block's lead-in, q or Ctrl-C stops.\n"
    "\n"
    "Exit status: 0 when the tape was played or written, 1 when a file was\n"
    "refused or a write failed, 2 on a command-line error\n"
    "(one line on standard error each).\n";

Options parse_options(std::span<const std::string_view> args) {
  Options o;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is shorter than two characters and so counts as a file, meaning standard input.
    // After "--" everything is a file, even a name that starts with a dash.
    if (options_done || a.size() < 2 || a[0] != '-') {
      o.files.emplace_back(a);
      continue;
    }
    std::string_view option = a;
    std::optional<std::string_view> inline_value;
    // Only long options can carry their value after "=": "--gap=3" splits into "--gap" and "3",
    // while "-o=x" is left whole and ends as an unknown option.
    if (auto eq = a.find('='); a.substr(0, 2) == "--" && eq != std::string_view::npos) {
      option = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    }
    // Gives the option's value, from after "=" or from the next argument. In the second case it
    // advances the loop's own index, so it must be called once per option. The next argument is
    // taken even if it starts with a dash, which lets "--level -6" and "-o -" work.
    auto value = [&]() -> std::string_view {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{std::string(option) + " needs a value"};
      return args[++i];
    };
    // Returns true so that a switch can be set and checked for a stray "=value" in one step.
    auto flag = [&]() {
      if (inline_value) throw UsageError{std::string(option) + " takes no value"};
      return true;
    };
    if (option == "--") {
      options_done = flag();
    } else if (option == "-h" || option == "--help") {
      o.help = flag();
    } else if (option == "--version") {
      o.version = flag();
    } else if (option == "-o") {
      o.output = std::string(value());
      if (o.output->empty()) throw UsageError{"-o needs a file name"};
    } else if (option == "--rate") {
      o.format.rate = rate(value());
      // The player needs to know that the rate was chosen, since otherwise it takes the sound
      // card's.
      o.rate_given = true;
    } else if (option == "--bits") {
      o.format.type = choice(option, value(), kBits);
    } else if (option == "--shape") {
      o.format.shape = choice(option, value(), kShapes);
    } else if (option == "--invert") {
      o.format.invert = flag();
    } else if (option == "--level") {
      // The text is kept because the range error quotes it, and a second value() call could
      // consume another argument.
      std::string_view text = value();
      double v = number(option, text);
      if (v > 0 || v < kMinLevelDbfs) {
        throw UsageError{"--level needs dBFS from -60 to 0, not '" + std::string(text) + "'"};
      }
      o.format.level_dbfs = v;
    } else if (option == "--stereo") {
      o.format.stereo = choice(option, value(), kStereo);
    } else if (option == "--gap") {
      o.gap_seconds = seconds(option, value());
    } else if (option == "--lead") {
      o.lead_seconds = seconds(option, value());
    } else if (option == "--name") {
      o.name = std::string(value());
    } else if (option == "--strict") {
      o.strict = flag();
    } else if (option == "--quiet") {
      o.quiet = flag();
    } else if (option == "--calibrate") {
      o.calibrate = flag();
    } else {
      throw UsageError{"unknown option '" + std::string(a) + "' (try --help)"};
    }
  }
  // Help and version need no files, so they return before the checks below. A bad option anywhere
  // on the line has already thrown by now.
  if (o.help || o.version) return o;
  if (o.files.empty()) throw UsageError{"no CAS file given (try --help)"};
  // The first read would use standard input up and leave nothing for the second.
  if (std::count(o.files.begin(), o.files.end(), "-") > 1) {
    throw UsageError{"standard input (-) can be read once only"};
  }
  // This counts arguments, not CAS files. One archive may still hold several, which run() in
  // main.cpp checks once it has been read.
  if (o.name && o.files.size() > 1) throw UsageError{"--name is for a single file"};
  if (o.calibrate && o.output) throw UsageError{"--calibrate plays to the sound card, not with -o"};
  return o;
}

}  // namespace play
