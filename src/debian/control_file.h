// Reading Debian control paragraphs (package lists, the dpkg status file)
// from bytes. The reader only splits text into field lines and paragraph
// ends and hands them to a sink; what a field means, and which fields are
// kept, is the sink's business. It works on bytes handed to it in pieces of
// any size, so a caller can feed it a file block by block or the output of
// a decompressor; nothing is allocated per line.
//
// The rules, line by line (a line ends at a line feed; the last line of a
// text may lack one):
//   - a line that starts with a space is a continuation line of the field
//     before it, handed on whole (with its leading space) to continuation(),
//     which ignores it unless the sink wants it;
//   - a line containing ":" is a field: the key is the text before the first
//     ":", the value the text after it, both stripped of ASCII white space
//     (so a trailing carriage return disappears);
//   - a line that is empty after stripping ends a paragraph;
//   - any other line is ignored.
// The end of the text ends the last paragraph when a field was reported
// after the last paragraph end.
//
// A line longer than the reader's limit (1 MiB unless given) is never held
// whole: the reader drops it, says so through overlong(), and reads
// nothing more, so that a hostile list cannot make it hold hundreds of
// megabytes.
//
// A reader belongs to one thread at a time; the sink is called on it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest {

class ControlFieldSink {
 public:
  virtual ~ControlFieldSink() = default;
  // One field line. The views are valid only during the call.
  virtual void field(std::string_view key, std::string_view value) = 0;
  // A continuation line of the last field, as read (leading space kept).
  virtual void continuation(std::string_view /*line*/) {}
  // An empty line, or the end of a text whose last paragraph was not ended.
  virtual void paragraph_end() = 0;
};

class ControlParagraphReader {
 public:
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

  explicit ControlParagraphReader(ControlFieldSink& sink, std::size_t max_line = kMaxLineBytes)
      : sink_(sink), max_line_(max_line) {}
  // Goes on with a text whose earlier part another reader read up to the
  // end of a line: `paragraph_open` is that reader's paragraph_open().
  ControlParagraphReader(ControlFieldSink& sink, std::size_t max_line, bool paragraph_open)
      : sink_(sink), max_line_(max_line), paragraph_open_(paragraph_open) {}
  ControlParagraphReader(const ControlParagraphReader&) = delete;
  ControlParagraphReader& operator=(const ControlParagraphReader&) = delete;

  // Reads the next bytes of the text; a line may run across calls.
  void feed(std::string_view data);
  // Ends the text: reads a last line without line feed and ends the last
  // paragraph. The reader can then start on a new text.
  void finish();

  // Reads one whole text (feed and finish).
  static void parse(std::string_view text, ControlFieldSink& sink);

  // True once a line longer than the limit was met; everything from that
  // line on has been ignored.
  bool overlong() const { return overlong_; }
  // Whether a field was reported since the last paragraph end.
  bool paragraph_open() const { return paragraph_open_; }

 private:
  void read_line(std::string_view line);
  // Reads every line of [p, end) that ends with a line feed; returns the
  // start of the unfinished rest.
  const char* read_whole_lines(const char* p, const char* end);

  ControlFieldSink& sink_;
  std::size_t max_line_;
  // The start of a line whose line feed has not arrived yet.
  std::string partial_;
  bool paragraph_open_ = false;
  bool overlong_ = false;
};

}  // namespace kest
