// The generic error value of command and daemon code: a message with a chain
// of causes, printed by the process entry as "Error: …" / "Caused by:".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brelk {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps this error under a context phrase naming the failed step: the phrase
  // becomes the message and the previous message the first cause.
  Error context(std::string phrase) &&;
  Error context(std::string phrase) const&;

  const std::string& message() const { return message_; }
  // Outermost first.
  const std::vector<std::string>& causes() const { return causes_; }

  // True for a configuration refusal (see ConfigRefused).
  bool config_refused() const { return config_refused_; }

  // "Error: {message}\n" and, when there are causes, "\nCaused by:\n" with one
  // cause per indented line.
  std::string render() const;

  // The message followed by each cause, joined by ": " (for logs).
  std::string chain() const;

 private:
  friend Error ConfigRefused(std::string message);
  std::string message_;
  std::vector<std::string> causes_;
  bool config_refused_ = false;
};

// A configuration refusal: what was refused and how to fix it.
Error ConfigRefused(std::string message);

}  // namespace brelk
