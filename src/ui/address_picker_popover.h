#pragma once
// The popover in which the user picks the vehicle-facing address: one button per
// candidate (sorted as plain strings), an explanation and a re-check button. It
// follows the model while it is open; choosing an address sets it on the model
// and calls `dismiss`. A click outside closes it like any popup.

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "ui/window_model.h"

class QVBoxLayout;

namespace quavel::ui {

class TextLabel;
class WhiteButton;

class AddressPickerPopover : public QWidget {
 public:
  AddressPickerPopover(WindowModel& model, std::function<void()> dismiss, QWidget* parent = nullptr);
  ~AddressPickerPopover() override;

  // Opens it below `anchor`, its arrow pointing at the anchor's centre; above it
  // when only there it stays inside the anchor's window. Kept on the anchor's screen.
  void popUp(QWidget* anchor);
  // Runs after the popover has closed, however it closed.
  std::function<void()> onClosed;

  static constexpr int contentWidth = 340;
  static constexpr int arrowHeight = 10;
  // The candidates in the order they are listed.
  static std::vector<std::string> sortedAddresses(const WindowState& state);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void render();

  WindowModel& model_;
  std::function<void()> dismiss_;
  std::unique_ptr<WindowModelSubscription> subscription_;
  QVBoxLayout* rows_;
  TextLabel* explanation_;
  std::vector<std::pair<std::string, std::string>> shownRows_;
  bool rendered_ = false;
  int arrowX_ = contentWidth / 2;
  bool arrowOnTop_ = true;
};

}  // namespace quavel::ui
