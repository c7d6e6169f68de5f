// A file picker that a test drives: it records the open request and finishes when the
// test says what the user chose.
#pragma once

#include <utility>

#include "platform/gtk/file_picker.h"

namespace lumetto::sources::testing {

class ScriptedPicker final : public gtk::FilePicker {
 public:
  bool main_thread = true;
  std::optional<std::string> refusal;  // show() fails with it

  bool on_main_thread() const override { return main_thread; }
  Result<void, std::string> show(GtkWindow*, std::function<void(std::vector<gtk::ChosenFile>)> done) override {
    if (refusal) return fail(*refusal);
    pending_ = std::move(done);
    return {};
  }
  bool showing() const { return static_cast<bool>(pending_); }
  // The user's choice; none is a cancel. The picker lets go of its callback afterwards.
  void finish(std::vector<gtk::ChosenFile> chosen) {
    auto done = std::exchange(pending_, nullptr);
    done(std::move(chosen));
  }

 private:
  std::function<void(std::vector<gtk::ChosenFile>)> pending_;
};

}  // namespace lumetto::sources::testing
