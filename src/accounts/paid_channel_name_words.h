// The words of a channel name without the picture-quality tags providers add to names, for
// comparing a free channel's name with account channel names. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvex::accounts {

// A lazy sequence over a borrowed name: each maximal run of letters and numbers (ASCII, or
// Unicode alphabetic or numeric), lower-cased by the Unicode mapping, with the tags "60fps",
// "30fps", "fhd", "uhd", "hd", "sd" and "4k" left out. The name must outlive the sequence.
class PaidChannelNameWords {
 public:
  explicit PaidChannelNameWords(std::string_view name) : name_(name) {}
  // The next word, or none at the end.
  std::optional<std::string> next();

 private:
  std::string_view name_;
  std::size_t at_ = 0;
};

inline PaidChannelNameWords paid_channel_name_words(std::string_view name) { return PaidChannelNameWords(name); }

}  // namespace zorvex::accounts
