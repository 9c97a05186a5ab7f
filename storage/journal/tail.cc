#include "storage/journal/tail.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "storage/journal/log.h"

namespace corvane {
namespace {

using Shape = journal_scan::ValueScanner::Shape;

// How many first bytes of `text` and `with` agree.
std::size_t common_prefix(std::string_view text, std::string_view with) {
  const auto [a, b] = std::mismatch(text.begin(), text.begin() + std::min(text.size(), with.size()), with.begin());
  return static_cast<std::size_t>(a - text.begin());
}

// `text` up to its first NUL byte: the bytes that landed, where a crash left the rest unwritten.
std::string_view before_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

constexpr std::uint64_t kPiece = 8192;

// Whether the tail's bytes from `from` on, up to the first NUL byte, hold no whole record: no value that
// begins as kRecordStart, ends, and has an integer op code and a string worker id. When one does,
// `*whole_at` is where it begins. Each place where kRecordStart stands is followed by a scanner of its own
// while it may still become whole; places inside one another (a record holding an attribute named
// "op_code", a record cut short where a value begins and another read as that value) keep theirs
// together, so the bytes are scanned a few times over at most. No writer of ours nests records: past
// kMaxOpen of them inside one another, the search gives up, and the bytes are not cleared to go.
Result<bool> holds_no_whole_record(std::uint64_t from, std::uint64_t size, const TailReader& read,
                                   std::optional<std::uint64_t>* whole_at) {
  constexpr std::size_t kMaxOpen = 16;
  struct Open {
    std::uint64_t at;
    journal_scan::ValueScanner scan;
  };
  std::vector<Open> open;
  // The scanners have taken the bytes up to `fed`. Feeding them more tells whether one of them found a
  // whole record.
  std::uint64_t fed = from;
  auto feed = [&](std::string_view bytes) {
    for (Open& each : open) each.scan.feed(bytes);
    fed += bytes.size();
    for (auto it = open.begin(); it != open.end();) {
      if (it->scan.whole_until()) {
        if (!it->scan.record_fault()) {
          *whole_at = it->at;
          return true;
        }
      } else if (it->scan.shape() != Shape::kNotJson) {
        ++it;
        continue;
      }
      it = open.erase(it);
    }
    return false;
  };
  // The last bytes read, too few to hold kRecordStart, which may begin there.
  std::string carry;
  for (std::uint64_t at = from; at < size;) {
    auto piece = read(at, std::min(size, at + kPiece));
    if (!piece) return piece.error();
    if (piece->empty()) break;
    const std::string_view landed = before_nul(*piece);
    const std::string window = carry + std::string(landed);
    const std::uint64_t window_at = at - carry.size();
    for (std::size_t found = window.find(kRecordStart); found != std::string::npos;
         found = window.find(kRecordStart, found + 1)) {
      const std::uint64_t begins = window_at + found;
      if (begins > fed && feed(std::string_view(window).substr(fed - window_at, begins - fed))) return false;
      if (open.size() == kMaxOpen) return false;
      open.push_back({begins, {}});
      // One that begins in the carried bytes catches up with the others.
      open.back().scan.feed(std::string_view(window).substr(found, fed - begins));
    }
    if (feed(std::string_view(window).substr(fed - window_at))) return false;
    if (landed.size() < piece->size()) break;
    carry = window.substr(window.size() - std::min(window.size(), kRecordStart.size() - 1));
    at += piece->size();
  }
  return true;
}

}  // namespace

bool begins_as_written(std::string_view text) {
  constexpr std::string_view kWorkerId = ",\"worker_id\":\"";
  while (!text.empty()) {
    std::size_t i = common_prefix(text, kRecordStart);
    if (i == text.size()) return true;
    if (i == kRecordStart.size()) {
      if (text[i] == '-') ++i;
      const std::size_t digits = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == text.size()) return true;
      if (i > digits) {
        const std::size_t matched = common_prefix(text.substr(i), kWorkerId);
        if (matched == kWorkerId.size() || i + matched == text.size()) return true;
        i += matched;
      }
    }
    if (i == 0 || text[i] != '{') return false;
    text.remove_prefix(i);
  }
  return false;
}

// The rule, for the bytes after the file's last line feed (all of the file when it has none). An append
// writes a batch of whole lines, and a crash while it does leaves a prefix of them: a killed process leaves
// the first bytes of a line, a power cut on a file system that grew the file before its data landed leaves
// NUL bytes where data did not land (and, on some, a later piece that did). No text and no JSON holds a NUL
// byte, and no append after one was acknowledged (its sync would have landed the bytes before it), so the
// tail's first NUL byte is where the crash's damage begins: it and whatever follows it go. Before it:
//  - nothing but white space, after whole records: cut. In a file of nothing else it is refused, for the
//    file holds no record to say it is a journal;
//  - a whole value: kept, with its line feed, when it is a record (its writer stopped just before the line
//    feed, or a script joined the lines with "\n") and what follows it is white space, a NUL byte, or what
//    begins like a record of ours (one append killed after another); only the record stays when more than
//    white space follows, so that every line left is one the format's readers parse. A whole value that is
//    no record, or a record followed by anything else, is refused;
//  - the start of a value, not whole: cut when it begins as this format's writers begin every line
//    (begins_as_written: a prefix of that beginning included), whatever follows that beginning, for that is
//    an interrupted append of ours; after whole records, also when it is a JSON value cut short that
//    begins with "{" (another writer's record, killed while it was appended). Anything else is refused.
// Nothing that goes holds a whole record, for no crash leaves one with more after it: a crash's bytes stop
// where it struck, and a record's line feed is written with it. Where the bytes before the first NUL byte
// that would go hold a value that begins as kRecordStart and ends, with an integer op code and a string
// worker id (holds_no_whole_record), a script or an editor joined it to what comes before it, and the
// tail is refused: two or three records joined, records joined then one cut short, one cut short then a
// whole one, a record joined to one whose op code no replay takes. Keeping them all would mean cutting a
// record and writing it again, which a crash in between would lose; refused, the file means to every
// reader what it meant before. (Bytes after a NUL byte were never acknowledged, records among them too.)
// A refused tail leaves the file as it was: it may be a user's file given by mistake, or a journal that a
// person must look at.
Result<TailFate> judge_tail(std::uint64_t size, bool after_records, const TailReader& read) {
  TailFate fate;
  journal_scan::ValueScanner& scan = fate.scan;
  for (std::uint64_t at = 0; at < size && scan.shape() != Shape::kNotJson;) {
    auto piece = read(at, std::min(size, at + kPiece));
    if (!piece) return piece.error();
    if (piece->empty()) break;
    scan.feed(*piece);
    at += piece->size();
  }
  using Action = TailFate::Action;
  // The landed bytes from where the tail stops being JSON on, as far as a record's beginning goes.
  std::optional<std::string> after_fault;
  if (scan.shape() == Shape::kNotJson) {
    auto bytes = read(scan.fault_at(), std::min<std::uint64_t>(size, scan.fault_at() + scan.kHeadBytes));
    if (!bytes) return bytes.error();
    after_fault = std::string(before_nul(*bytes));
  }
  const bool cut_short_by_nul = after_fault && after_fault->empty();
  if (scan.first() == 0) {  // white space, then a NUL byte or nothing
    fate.action = after_records ? Action::kCut : Action::kRefuse;
    return fate;
  }
  if (const std::optional<std::size_t> end = scan.whole_until()) {
    // A value whose members the scan finds wanting is no record; one it finds fit is decoded whole.
    if (scan.record_fault()) return fate;
    auto value = read(0, *end);
    if (!value) return value.error();
    if (!decode_log_line(std::move(*value)).ok()) return fate;
    fate.record_until = *end;
    if (!after_fault) {
      fate.action = Action::kKeep;
      fate.kept = size;
    } else if (cut_short_by_nul || begins_as_written(*after_fault)) {
      fate.action = Action::kKeep;
      fate.kept = *end;
    }
  } else {
    std::string_view head = journal_scan::trim(before_nul(scan.head()));
    const bool ours = !head.empty() && begins_as_written(head);
    const bool cut_short = !after_fault || cut_short_by_nul;
    if (ours || (after_records && cut_short && scan.first() == '{')) fate.action = Action::kCut;
  }
  const bool cuts = fate.action == Action::kCut || (fate.action == Action::kKeep && fate.kept < size);
  if (!cuts) return fate;
  auto clear = holds_no_whole_record(fate.kept, size, read, &fate.whole_record_at);
  if (!clear) return clear.error();
  if (!*clear) {
    fate.action = Action::kRefuse;
    fate.kept = 0;
  }
  return fate;
}

}  // namespace corvane
