// The screen window of the kit on the FLTK toolkit: the root window (with the front end's
// menu, toolbar and status line, or plain for graphs), the pages on screen as child windows
// inside it, the modal dialogs of the front end and the message box, the file chooser, the
// editor window and the document viewer (xdg-open, started without a shell).
//
// Events reach the program through one entry, postEvent, which the toolkit's callbacks call
// (menu commands, keys and mouse buttons on a page, window close requests) and a script can
// call as well. A script is a list of steps, each run when the program would wait for the
// user (an event, or a modal dialog to be closed); it can post events, supply file choices,
// press a dialog's button and look at what the window shows. When the steps run out, every
// window is closed in turn, so a scripted session always ends.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "graphics/kit.h"

namespace korvane::graphics {

class FLTKWINDOW : public WINDOWBACKEND {
 public:
  // Opens the display; null when there is none.
  static std::shared_ptr<FLTKWINDOW> OPEN();
  ~FLTKWINDOW() override;
  FLTKWINDOW(const FLTKWINDOW&) = delete;
  FLTKWINDOW& operator=(const FLTKWINDOW&) = delete;

  // The kit's window operations.
  std::int32_t osInfo(std::int32_t code) override;
  void openRoot(std::int32_t style, std::int32_t menu, std::int32_t bitmap, std::string_view caption) override;
  void openChild(std::int32_t& handle, std::int32_t style, std::string_view file) override;
  std::int32_t rootInfo(std::int32_t what) override;
  void sizeChild(std::int32_t width, std::int32_t height) override;
  void select(std::int32_t handle) override;
  KITEVENT nextEvent() override;
  void closeChild(std::int32_t handle) override;
  void closeRoot() override;
  void clearArea() override;
  void showPage(const PAGE& page) override;
  void messageBox(std::string_view text, std::string_view title) override;
  void dialogLoad(std::int32_t id) override;
  void dialogShow() override;
  void dialogUnload() override;
  void dialogPutString(std::int32_t field, std::string_view text) override;
  std::string dialogGetString(std::int32_t field) override;
  std::int32_t dialogGetCheckBox(std::int32_t field) override;
  std::string selectFile(std::string_view filters, std::int32_t flags, std::string_view preset,
                         std::string_view title) override;
  void editFile(std::string_view file) override;
  void helpFile(std::string_view document) override;
  void statusBar(std::int32_t part, std::string_view text) override;

  // The event entry.
  void postEvent(const KITEVENT& event);

  // Scripted sessions.
  using STEP = std::function<void(FLTKWINDOW&)>;
  void setScript(std::deque<STEP> steps);
  // A step after the others (a step may add itself again, to wait for something).
  void addStep(STEP step);
  // The next file chooser takes this name instead of asking; in a script without one, the
  // chooser takes the name it offers.
  void supplyFile(std::string name);
  // The modal dialog or message box shown closes as with its OK button.
  void pressDialogButton();
  // The dialog shown (its resource number; -1 the message box; 0 none) and its text: the
  // About text, or the message box's text.
  std::int32_t dialogShown() const;
  std::string dialogText() const;
  // The text of the status bar's one part (part 1).
  std::string statusText() const;
  // The lines of the root window, top first, and whether it is shown.
  std::string rootText() const;
  bool rootShown() const;
  // The handle of a page on screen (the lowest); kNoWindow when none is.
  std::int32_t pageShown() const;
  // The editor window: whether it is open, its title and its text.
  bool editorOpen() const;
  std::string editorTitle() const;
  std::string editorText() const;
  // What the root window shows, written as a PNG file; false when it could not be read or
  // written.
  bool savePicture(const std::string& pngFile);

  struct Impl;

 private:
  FLTKWINDOW();
  std::unique_ptr<Impl> d_;
};

}  // namespace korvane::graphics
