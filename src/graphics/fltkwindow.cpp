// The kit's screen window on FLTK (see fltkwindow.h). Pages and the root window's lines are
// drawn by the same cairo drawing as the graph files, into an image that the toolkit puts on
// the screen, so a page looks alike in its file and in the window.
#include "graphics/fltkwindow.h"

#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>

#include "graphics/pagefiles.h"
#include "graphics/screen.h"

// Last: the X11 headers define macros that clash with ordinary names.
#include <FL/x.H>

// Shows drawn pages, text lines, an editor and dialogs on the screen, and hands input back as a
// queue of events. Callbacks for closing the root window or the editor just post an event that
// nextEvent later returns; the window goes when the caller answers with closeRoot or closeChild.
// Widgets and queues live in one Impl, and select names the target of later showPage and clearArea
// calls. A dialog is loaded, filled, shown, read and then unloaded, and an editor is opened by
// openChild before editFile loads its text. Once a script is set, its steps stand in for the user,
// both in nextEvent and in modal windows.
extern char** environ;

namespace korvane::graphics {

namespace {

// Sizes of the root window in pixels.
constexpr int kCanvasWidth = 800, kCanvasHeight = 450;
// A tool button of 24 pixels starts 2 below the menu bar, which leaves 2 under it within the
// toolbar's 28. A change to one of these two sizes needs the other checked.
constexpr int kMenuHeight = 25, kToolbarHeight = 28, kStatusHeight = 22, kToolButton = 24;
constexpr int kEditorWidth = 640, kEditorHeight = 480;
// Dialog units of the resources in pixels, for their 8-point font.
constexpr double kDluX = 1.5, kDluY = 1.625;
// Two texts start at the same place when their page fractions differ by less than this.
constexpr double kSamePlace = 1e-9;
// The modalId of a message box, which has no dialog number: dialogShown returns it while the box
// is up, and dialogText then gives the message instead of a field's label.
constexpr std::int32_t kMessageBoxShown = -1;
constexpr std::int32_t kOsInfoHere = 0;  // the host word of a Linux host

// The menu 30001 and the toolbar 30101 of the front end.
struct MenuEntry {
  const char* label;
  std::int32_t command;
  const char* hint;  // shown in the status line
};
// The menu keeps pointers to these entries as its items' data, so the table must live as long as
// the menu. A slash in a label makes a submenu, and both "&Help/" entries land in the same one.
constexpr MenuEntry kMenu[] = {
    {"&Open", kCommandOpen, "Select a command file"},
    {"&New", kCommandNew, "Create a new command file"},
    {"&Run", kCommandRun, "Process the current command file"},
    {"&View", kCommandView, "View/Edit any file"},
    {"&Exit", kCommandExit, "Close Korvane"},
    {"&Help/UserGuide", kCommandUserGuide, "pdf"},
    {"&Help/&About", kCommandAbout, ""},
};
struct ToolEntry {
  const char* symbol;
  std::int32_t command;
  const char* tip;
};
constexpr ToolEntry kToolbar[] = {
    {"@fileopen", kCommandToolbarOpen, "Open"}, {"@filesave", kCommandToolbarSave, "Save"}, {"?", kCommandAbout, "Help"}};

// Rounds to the nearest pixel: 120 units across give 180, and 14 units down give 22.75, so 23.
int dluX(double units) { return static_cast<int>(std::lround(units * kDluX)); }
int dluY(double units) { return static_cast<int>(std::lround(units * kDluY)); }

// Draws a page into the area, scaled to fit and centred, on white.
void drawPageInto(const PAGE& page, int x, int y, int w, int h) {
  // Painted before the size test, so a page without a size still shows as a white area instead of
  // leaving old pixels. The test below keeps the scale from dividing by zero.
  fl_rectf(x, y, w, h, FL_WHITE);
  if (w <= 0 || h <= 0 || page.WIDTHPT <= 0 || page.HEIGHTPT <= 0) return;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // The smaller ratio lets the whole page fit. A page of 400 by 450 in an area of 800 by 450 has
  // ratios 2 and 1, so it is drawn at scale 1 and moved 200 pixels right, with no vertical margin.
  const double scale = std::min(w / page.WIDTHPT, h / page.HEIGHTPT);
  // The move comes before the scaling, so the margins count in pixels; the other way round they
  // would be scaled too.
  cairo_translate(cr, (w - scale * page.WIDTHPT) / 2, (h - scale * page.HEIGHTPT) / 2);
  cairo_scale(cr, scale, scale);
  DRAWPAGE(cr, page, PAGESTYLE{});
  cairo_destroy(cr);
  // Cairo may hold back drawing, so the surface is flushed before its pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int r = 0; r < h; ++r) {
    // A cairo row can be longer than its visible pixels, so rows are found by the stride in bytes.
    // Each pixel is a 32-bit word with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
    // 0xFF8000 becomes the bytes 255, 128, 0 that fl_draw_image takes.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r) * stride);
    for (int c = 0; c < w; ++c) {
      unsigned char* px = &rgb[(static_cast<std::size_t>(r) * w + c) * 3];
      px[0] = row[c] >> 16 & 255, px[1] = row[c] >> 8 & 255, px[2] = row[c] & 255;
    }
  }
  fl_draw_image(rgb.data(), x, y, w, h, 3);
  cairo_surface_destroy(surface);
}

// The kit's "description|pattern|..." filters as the chooser's "description (pattern)"
// lines; "*.*" means every file.
std::string chooserFilter(std::string_view filters) {
  // For "Command files|*.KS|All files|*.*" the first bar is at 13 and the pattern ends at 18, so
  // the next pair starts at 19. The result is "Command files (*.KS)", a tab and "All files (*)". A
  // closing bar is optional, and a last description without a pattern is dropped.
  std::string out;
  std::size_t at = 0;
  while (at < filters.size()) {
    const std::size_t bar = filters.find('|', at);
    if (bar == std::string_view::npos) break;
    const std::size_t end = std::min(filters.find('|', bar + 1), filters.size());
    std::string pattern(filters.substr(bar + 1, end - bar - 1));
    // In the chooser "*.*" would match just the names that contain a dot.
    if (pattern == "*.*") pattern = "*";
    if (!out.empty()) out += '\t';
    out.append(filters.substr(at, bar - at)).append(" (").append(pattern).append(")");
    at = end + 1;
  }
  return out;
}

}  // namespace

// A page, or the root window's lines, drawn on the screen; keys and mouse buttons on it are
// events of its window handle.
class PageView : public Fl_Widget {
 public:
  PageView(FLTKWINDOW& owner, std::int32_t handle, int x, int y, int w, int h)
      : Fl_Widget(x, y, w, h), owner_(owner), handle_(handle) {}
  // Set by showPage for a child window, and built up text by text in addRootTexts for the root
  // window. Whoever changes it must call redraw.
  PAGE page;

  void draw() override { drawPageInto(page, x(), y(), w(), h()); }
  // FLTK gives keys to a widget that accepts the focus, and sends the release of a button to the
  // widget that took the press, so these cases must return 1. A press also takes the focus, so
  // that later keys go to the page that was clicked.
  int handle(int event) override {
    switch (event) {
      case FL_FOCUS:
      case FL_UNFOCUS:
        return 1;
      case FL_KEYDOWN:
        owner_.postEvent({kEventKey, handle_, Fl::event_key()});
        return 1;
      case FL_PUSH:
        take_focus();
        owner_.postEvent({kEventMouseDown, handle_, Fl::event_button()});
        return 1;
      case FL_RELEASE:
        owner_.postEvent({kEventMouseUp, handle_, Fl::event_button()});
        return 1;
      default:
        return Fl_Widget::handle(event);
    }
  }

 private:
  FLTKWINDOW& owner_;
  std::int32_t handle_;
};

// Top-level windows are held by unique_ptr, while widgets inside them are raw pointers that their
// FLTK parent deletes. Such a pointer must be dropped when its window is destroyed.
struct FLTKWINDOW::Impl {
  FLTKWINDOW& self;
  explicit Impl(FLTKWINDOW& s) : self(s) {}

  std::deque<KITEVENT> events;
  std::deque<STEP> script;
  // Never goes back to false once a script or a step has been given, so an emptied script leads to
  // closing windows, not to waiting for a user.
  bool scripted = false;
  std::deque<std::string> suppliedFiles;

  std::unique_ptr<Fl_Double_Window> root;
  PageView* canvas = nullptr;   // the root window's lines; owned by root
  Fl_Box* status = nullptr;     // the status line of the front end; owned by root
  std::map<std::int32_t, PageView*> pages;  // child windows of pages; owned by root
  // The window that showPage and clearArea act on. It is stored unchecked, and both look it up
  // when they run, so a stale handle has no effect.
  std::int32_t selected = kNoWindow;
  // Kept for sizeChild, which is given no handle.
  std::int32_t lastChild = kNoWindow;

  std::unique_ptr<Fl_Double_Window> editor;
  std::unique_ptr<Fl_Text_Buffer> editorBuffer;
  Fl_Text_Editor* editorView = nullptr;
  std::string editorFile;
  std::int32_t editorHandle = kNoWindow;

  std::unique_ptr<Fl_Double_Window> dialog;
  std::int32_t dialogId = 0;
  std::map<std::int32_t, Fl_Widget*> fields;  // owned by dialog
  Fl_Window* modal = nullptr;                  // the dialog or message box being shown
  std::int32_t modalId = 0;
  std::string modalText;

  std::vector<pid_t> viewers;  // document viewers started and not yet reaped

  // --- the root window ---

  void buildRoot(bool frontEnd) {
    // With the front end the canvas starts at 25 + 28 = 53 and the window is 53 + 450 + 22 = 525
    // high; without it the canvas fills a window of 450.
    const int top = frontEnd ? kMenuHeight + kToolbarHeight : 0;
    const int height = top + kCanvasHeight + (frontEnd ? kStatusHeight : 0);
    root = std::make_unique<Fl_Double_Window>(kCanvasWidth, height);
    root->callback(
        [](Fl_Widget*, void* data) {
          // Escape on the window is a key for the pages, not a close request.
          if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
          static_cast<Impl*>(data)->self.postEvent({kEventClose, kRootWindow, 0});
        },
        this);
    if (frontEnd) buildMenuAndToolbar();
    canvas = new PageView(self, kRootWindow, 0, top, kCanvasWidth, kCanvasHeight);
    if (frontEnd) {
      status = new Fl_Box(0, top + kCanvasHeight, kCanvasWidth, kStatusHeight);
      status->box(FL_THIN_DOWN_BOX);
      status->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
    }
    // The canvas takes up a change of the window's size, and the bars keep their height.
    root->resizable(canvas);
    root->end();
  }

  void buildMenuAndToolbar() {
    auto* menu = new Fl_Menu_Bar(0, 0, kCanvasWidth, kMenuHeight);
    for (const MenuEntry& entry : kMenu) menu->add(entry.label, 0, menuCallback, const_cast<MenuEntry*>(&entry));
    // Each item's own data is its table entry, so the Impl has to travel as the user data of the
    // menu bar; menuCallback reads both.
    menu->user_data(this);
    int x = 2;
    for (const ToolEntry& tool : kToolbar) {
      auto* button = new Fl_Button(x, kMenuHeight + 2, kToolButton, kToolButton, tool.symbol);
      button->tooltip(tool.tip);
      button->labelsize(12);
      button->callback(toolCallback, this);
      button->argument(tool.command);
      x += kToolButton + 2;
    }
  }

  // A menu command, with its hint in the status line.
  static void menuCallback(Fl_Widget* w, void* data) {
    auto* impl = static_cast<Impl*>(w->user_data());
    const auto* chosen = static_cast<const MenuEntry*>(data);
    if (!impl || !chosen) return;
    if (impl->status) impl->status->copy_label(chosen->hint);
    impl->self.postEvent({kEventMenu, kRootWindow, chosen->command});
  }

  static void toolCallback(Fl_Widget* w, void* data) {
    static_cast<Impl*>(data)->self.postEvent({kEventMenu, kRootWindow, static_cast<std::int32_t>(w->argument())});
  }

  // The root window's lines as a page: a text replaces the one that starts at its place, and a
  // text of blanks clears it.
  void addRootTexts(const PAGE& page) {
    // The first point of a text is its place, so a text mark needs at least one. "A" and then "B"
    // at (0.1, 0.9) leave just "B", and "  " or an empty text there removes it. Marks of other
    // kinds are skipped, and the latest page sets the page size for the lines already present.
    PAGE& lines = canvas->page;
    lines.WIDTHPT = page.WIDTHPT, lines.HEIGHTPT = page.HEIGHTPT;
    for (const PAGEMARK& m : page.marks) {
      if (m.kind != PAGEMARK::kText) continue;
      auto same = std::find_if(lines.marks.begin(), lines.marks.end(), [&](const PAGEMARK& o) {
        return std::abs(o.points[0].u - m.points[0].u) < kSamePlace &&
               std::abs(o.points[0].v - m.points[0].v) < kSamePlace;
      });
      const bool blank = m.text.find_first_not_of(' ') == std::string::npos;
      if (same != lines.marks.end() && blank)
        lines.marks.erase(same);
      else if (same != lines.marks.end())
        *same = m;
      else if (!blank)
        lines.marks.push_back(m);
    }
    canvas->redraw();
  }

  // An unknown handle is ignored, which lets openChild call this before it knows whether the
  // handle is in use. The view leaves the root window before it is deleted, so the window keeps no
  // pointer to it.
  void closePage(std::int32_t handle) {
    const auto it = pages.find(handle);
    if (it == pages.end()) return;
    root->remove(it->second);
    delete it->second;
    pages.erase(it);
    root->redraw();
  }

  // --- the editor window ---

  void buildEditor(std::int32_t handle, std::string_view file) {
    // There is one editor at a time. The old one is closed first because closeEditor resets the
    // handle, which would undo the assignment below. The new buffer stays empty until editFile
    // loads it.
    closeEditor();
    editorHandle = handle;
    editorFile = std::string(file);
    editor = std::make_unique<Fl_Double_Window>(kEditorWidth, kEditorHeight);
    editor->copy_label(editorFile.c_str());
    auto* menu = new Fl_Menu_Bar(0, 0, kEditorWidth, kMenuHeight);
    menu->add("&File/&Save", FL_CTRL + 's', [](Fl_Widget*, void* d) { static_cast<Impl*>(d)->saveEditor(); }, this);
    menu->add("&File/&Close", FL_CTRL + 'w',
              [](Fl_Widget*, void* d) { static_cast<Impl*>(d)->requestEditorClose(); }, this);
    editorBuffer = std::make_unique<Fl_Text_Buffer>();
    editorView = new Fl_Text_Editor(0, kMenuHeight, kEditorWidth, kEditorHeight - kMenuHeight);
    editorView->buffer(editorBuffer.get());
    editorView->textfont(FL_COURIER);
    editor->resizable(editorView);
    editor->end();
    editor->callback([](Fl_Widget*, void* d) { static_cast<Impl*>(d)->requestEditorClose(); }, this);
    editor->show();
  }

  void saveEditor() {
    if (!editorBuffer) return;
    if (editorBuffer->savefile(editorFile.c_str()) != 0)
      self.messageBox("The file could not be written: " + editorFile, "Save");
  }

  // Closing the editor keeps what was typed unless the user lets it go.
  void requestEditorClose() {
    if (editorBuffer && editorBufferChanged) {
      // The answer is the index of the button: 0 for Cancel leaves the editor open, 1 saves first,
      // and 2 goes straight on to the close event.
      const int answer = fl_choice("Save the changes to %s?", "Cancel", "Save", "Discard", editorFile.c_str());
      if (answer == 0) return;
      if (answer == 1) saveEditor();
    }
    self.postEvent({kEventClose, editorHandle, 0});
  }
  // Set by the modify callback that editFile installs and cleared after a load; it decides whether
  // closing asks about changes.
  bool editorBufferChanged = false;

  void closeEditor() {
    if (editor) editor->hide();
    editor.reset();  // deletes the editor view with its window
    editorView = nullptr;
    // The buffer goes after the view, whose destructor still removes its callbacks from the
    // buffer.
    editorBuffer.reset();
    editorHandle = kNoWindow;
  }

  // --- dialogs ---

  template <class W>
  W* field(std::int32_t id, W* widget) {
    // Files the widget under its number for the dialogPut and dialogGet methods. The dialog
    // window, still open for children at this point, becomes its owner.
    fields[id] = widget;
    return widget;
  }

  void buildAbout() {
    dialog = std::make_unique<Fl_Double_Window>(dluX(120), dluY(110), "About");
    auto* text = field(kFieldAboutText, new Fl_Box(dluX(10), dluY(16), dluX(98), dluY(60)));
    text->box(FL_DOWN_BOX);
    text->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    text->labelsize(12);
    okButton(38, 88);
    dialog->end();
  }

  void buildNewProject() {
    dialog = std::make_unique<Fl_Double_Window>(dluX(321), dluY(188), "Name the new project");
    // The texts passed here must be literals or live as long as the dialog, since the box stores
    // the pointer and makes no copy.
    auto label = [&](double x, double y, double w, const char* text) {
      auto* box = new Fl_Box(dluX(x), dluY(y), dluX(w), dluY(14), text);
      box->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
      box->labelsize(12);
    };
    auto input = [&](std::int32_t id, double x, double y, double w, const char* initial) {
      auto* in = field(id, new Fl_Input(dluX(x), dluY(y), dluX(w), dluY(14)));
      in->value(initial);
      in->textsize(12);
    };
    label(16, 28, 58, "Project Name");
    label(20, 52, 58, "Title Line");
    label(16, 76, 62, "Data File name");
    label(20, 124, 280, "The command file will be placed beside the data file");
    input(kFieldProjectName, 74, 28, 90, "A name for the .KS file");
    input(kFieldTitleLine, 78, 52, 224, "Text for the project title");
    input(kFieldDataFile, 78, 76, 108, "Name of the data file (required)");
    auto* check = field(kFieldNamesFromData, new Fl_Check_Button(dluX(78), dluY(100), dluX(134), dluY(14),
                                                                "Get Variable names from datafile"));
    check->value(1);
    check->labelsize(12);
    okButton(142, 156);
    dialog->end();
  }

  void okButton(double x, double y) {
    auto* ok = field(kFieldOk, new Fl_Return_Button(dluX(x), dluY(y), dluX(40), dluY(14), "OK"));
    // Hiding the window is what ends the loop in runModal. The dialog object survives, so its
    // fields can be read afterwards.
    ok->callback([](Fl_Widget* w, void*) { w->window()->hide(); });
  }

  // Shows a window modally until it is closed; a script's steps run while it is shown, and
  // with none left the window closes.
  void runModal(Fl_Window* w, std::int32_t id, std::string text) {
    // Recorded before the loop so that a script step can ask what is shown through dialogShown and
    // dialogText, and close it with pressDialogButton.
    modal = w, modalId = id, modalText = std::move(text);
    w->set_modal();
    w->show();
    while (w->shown()) {
      if (!scripted) {
        Fl::wait();
        continue;
      }
      Fl::check();
      // Handling events may have closed the window; without this test a step meant for later would
      // be used up on it.
      if (!w->shown()) break;
      if (script.empty()) {
        w->hide();
      } else {
        // Moved out and removed before it runs, so a step may itself add steps or replace the
        // script.
        STEP step = std::move(script.front());
        script.pop_front();
        step(self);
      }
    }
    modal = nullptr, modalId = 0, modalText.clear();
  }

  // --- scripts ---

  // One step of the script; with none left, the next window still open is asked to close.
  void scriptStep() {
    // Called when no event is waiting. After the last step it asks for the editor to close, then
    // the page with the lowest handle, then the root window, one per call, so the caller's event
    // loop winds down by itself.
    if (!script.empty()) {
      STEP step = std::move(script.front());
      script.pop_front();
      step(self);
      return;
    }
    if (editorHandle != kNoWindow) {
      self.postEvent({kEventClose, editorHandle, 0});
    } else if (!pages.empty()) {
      self.postEvent({kEventClose, pages.begin()->first, 0});
    } else {
      self.postEvent({kEventClose, kRootWindow, 0});
    }
  }

  void reapViewers() {
    // With WNOHANG, waitpid returns 0 while the viewer runs, its pid once it has ended and -1 on
    // an error. The last two drop it from the list, so ended viewers do not stay behind as
    // zombies.
    std::erase_if(viewers, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  }
};

FLTKWINDOW::FLTKWINDOW() : d_(std::make_unique<Impl>(*this)) {}

FLTKWINDOW::~FLTKWINDOW() {
  // Done by hand because the members' own order would destroy the editor's buffer before the view
  // that uses it.
  d_->closeEditor();
  d_->dialog.reset();
  if (d_->root) d_->root->hide();
  d_->root.reset();
  // Waits without WNOHANG, so this blocks until the viewers still listed have ended.
  for (pid_t pid : d_->viewers) waitpid(pid, nullptr, 0);
  Fl::flush();
}

std::shared_ptr<FLTKWINDOW> FLTKWINDOW::OPEN() {
  // The display is opened once per process and shared by later windows. A failure is not
  // remembered, so the next call tries again.
  static Display* display = nullptr;
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return nullptr;
    // Opened here rather than by FLTK, which ends the program when it finds no display; this way
    // the caller gets a null pointer.
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    fl_open_display(display);
    SHAREFONTS();
    Fl::scheme("gtk+");
  }
  return std::shared_ptr<FLTKWINDOW>(new FLTKWINDOW());
}

std::shared_ptr<WINDOWBACKEND> OPENSCREENWINDOW() { return FLTKWINDOW::OPEN(); }

std::int32_t FLTKWINDOW::osInfo(std::int32_t) { return kOsInfoHere; }

void FLTKWINDOW::openRoot(std::int32_t style, std::int32_t menu, std::int32_t, std::string_view caption) {
  Impl& d = *d_;
  // The root window is built once, so a later call can change its caption and show it again, but
  // cannot add or remove the menu.
  if (!d.root) d.buildRoot(menu == kMenuResource);
  d.root->copy_label(std::string(caption).c_str());
  // The front end's menu overrides the hidden style.
  if (style != kStyleHidden || menu == kMenuResource) d.root->show();
}

void FLTKWINDOW::openChild(std::int32_t& handle, std::int32_t, std::string_view file) {
  Impl& d = *d_;
  // A file name asks for the editor, an empty one for a page. A handle of 0 or below is replaced
  // by a default and returned through the reference, and the caller needs it for select and
  // closeChild.
  if (!file.empty()) {
    if (handle <= 0) handle = kEditorWindow;
    d.buildEditor(handle, file);
    return;
  }
  if (!d.root) d.buildRoot(false);
  if (handle <= 0) handle = 1;
  // A page already open under this handle is deleted first; otherwise the map entry would be
  // overwritten and the old view would stay in the root window.
  d.closePage(handle);
  auto* view = new PageView(*this, handle, d.canvas->x(), d.canvas->y(), d.canvas->w(), d.canvas->h());
  d.root->add(view);
  d.pages[handle] = view;
  d.lastChild = handle;
  if (!d.root->shown()) d.root->show();
  view->take_focus();
  d.root->redraw();
}

std::int32_t FLTKWINDOW::rootInfo(std::int32_t what) {
  const Impl& d = *d_;
  // 1 asks for the width, and other values give the height. Before the root window exists, the
  // answer is the size its canvas will start with.
  if (!d.canvas) return what == 1 ? kCanvasWidth : kCanvasHeight;
  return what == 1 ? d.canvas->w() : d.canvas->h();
}

void FLTKWINDOW::sizeChild(std::int32_t, std::int32_t) {
  // A page's window fills the root window's drawing area, whatever size was asked.
  Impl& d = *d_;
  const auto it = d.pages.find(d.lastChild);
  if (it != d.pages.end()) it->second->resize(d.canvas->x(), d.canvas->y(), d.canvas->w(), d.canvas->h());
}

void FLTKWINDOW::select(std::int32_t handle) { d_->selected = handle; }

KITEVENT FLTKWINDOW::nextEvent() {
  Impl& d = *d_;
  for (;;) {
    d.reapViewers();
    // Queued events go out first and in order. A script step runs just when the queue is empty and
    // pending window events added nothing, so the caller has dealt with one step's events before
    // the next step starts.
    if (!d.events.empty()) {
      const KITEVENT e = d.events.front();
      d.events.pop_front();
      return e;
    }
    if (d.scripted) {
      Fl::check();
      if (d.events.empty()) d.scriptStep();
      continue;
    }
    // With no window shown there is nothing left to wait for.
    if (!Fl::first_window()) return KITEVENT{kEventClose, kRootWindow, 0};
    Fl::wait();
  }
}

void FLTKWINDOW::closeChild(std::int32_t handle) {
  Impl& d = *d_;
  if (handle == d.editorHandle) {
    d.closeEditor();
    return;
  }
  d.closePage(handle);
  if (d.selected == handle) d.selected = kNoWindow;
}

void FLTKWINDOW::closeRoot() {
  Impl& d = *d_;
  // The iterator moves on before closePage erases its entry, since erasing makes an iterator to
  // that entry invalid.
  for (auto it = d.pages.begin(); it != d.pages.end();) d.closePage((it++)->first);
  // Hidden but not destroyed: the root window keeps its lines, and openRoot can show it again.
  if (d.root) d.root->hide();
  d.selected = kNoWindow;
}

void FLTKWINDOW::clearArea() {
  Impl& d = *d_;
  // The root window's lines are not in this map, so they stay; a blank text sent through showPage
  // removes them.
  const auto it = d.pages.find(d.selected);
  if (it == d.pages.end()) return;
  it->second->page.marks.clear();
  it->second->redraw();
}

void FLTKWINDOW::showPage(const PAGE& page) {
  Impl& d = *d_;
  // A page sent to the root window is merged into its lines, while a child window's page is
  // replaced as a whole.
  if (d.selected == kRootWindow) {
    if (d.canvas) d.addRootTexts(page);
    return;
  }
  const auto it = d.pages.find(d.selected);
  if (it == d.pages.end()) return;
  it->second->page = page;
  it->second->redraw();
}

void FLTKWINDOW::messageBox(std::string_view text, std::string_view title) {
  const std::string message(text);
  auto box = std::make_unique<Fl_Double_Window>(dluX(240), dluY(60));
  box->copy_label(std::string(title).c_str());
  auto* label = new Fl_Box(dluX(8), dluY(6), dluX(224), dluY(30));
  label->copy_label(message.c_str());
  label->align(FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_LEFT);
  label->labelsize(12);
  // The box is 360 pixels wide and the button 60, so its left edge at 150 centres it.
  auto* ok = new Fl_Return_Button(dluX(100), dluY(40), dluX(40), dluY(14), "OK");
  ok->callback([](Fl_Widget* w, void*) { w->window()->hide(); });
  box->end();
  d_->runModal(box.get(), kMessageBoxShown, message);
}

void FLTKWINDOW::dialogLoad(std::int32_t id) {
  Impl& d = *d_;
  // Cleared before the build, which destroys any dialog still loaded and the widgets these
  // pointers refer to.
  d.fields.clear();
  d.dialogId = id;
  if (id == kDialogNewProject)
    d.buildNewProject();
  else
    d.buildAbout();
}

void FLTKWINDOW::dialogShow() {
  Impl& d = *d_;
  if (!d.dialog) return;
  if (d.root && d.root->shown())
    d.dialog->position(d.root->x() + (d.root->w() - d.dialog->w()) / 2, d.root->y() + (d.root->h() - d.dialog->h()) / 2);
  // Returns once the dialog is closed. Its fields stay readable until dialogUnload.
  d.runModal(d.dialog.get(), d.dialogId, dialogGetString(kFieldAboutText));
}

void FLTKWINDOW::dialogUnload() {
  Impl& d = *d_;
  d.dialog.reset();
  d.fields.clear();
  d.dialogId = 0;
}

void FLTKWINDOW::dialogPutString(std::int32_t field, std::string_view text) {
  const auto it = d_->fields.find(field);
  if (it == d_->fields.end()) return;
  std::string value(text);
  // An input takes the text as its value, and other widgets take it as their label. FLTK breaks
  // label lines at a newline, so "A\rB" must become "A\nB" to show as two lines.
  if (auto* input = dynamic_cast<Fl_Input*>(it->second)) {
    input->value(value.c_str());
  } else {
    std::replace(value.begin(), value.end(), '\r', '\n');
    it->second->copy_label(value.c_str());
  }
}

std::string FLTKWINDOW::dialogGetString(std::int32_t field) {
  const auto it = d_->fields.find(field);
  if (it == d_->fields.end()) return {};
  if (auto* input = dynamic_cast<Fl_Input*>(it->second)) return input->value();
  // A widget without a label returns null, which a std::string cannot be built from.
  return it->second->label() ? it->second->label() : "";
}

std::int32_t FLTKWINDOW::dialogGetCheckBox(std::int32_t field) {
  const auto it = d_->fields.find(field);
  if (it == d_->fields.end()) return 0;
  auto* check = dynamic_cast<Fl_Check_Button*>(it->second);
  return check && check->value() ? 1 : 0;
}

std::string FLTKWINDOW::selectFile(std::string_view filters, std::int32_t, std::string_view preset,
                                   std::string_view title) {
  Impl& d = *d_;
  // Supplied names are used up first, in the order given, even without a script. A cancelled
  // chooser gives an empty name.
  if (!d.suppliedFiles.empty()) {
    std::string name = std::move(d.suppliedFiles.front());
    d.suppliedFiles.pop_front();
    return name;
  }
  const std::string pattern = chooserFilter(filters), start(preset), caption(title);
  if (d.scripted) return start;  // a script that supplies no file takes the name offered
  const char* chosen = fl_file_chooser(caption.c_str(), pattern.c_str(), start.empty() ? nullptr : start.c_str());
  return chosen ? std::string(chosen) : std::string();
}

void FLTKWINDOW::editFile(std::string_view file) {
  Impl& d = *d_;
  if (!d.editorBuffer) return;
  // A file that cannot be read starts empty: saving it creates it.
  d.editorBuffer->loadfile(std::string(file).c_str());
  // Cleared after the load, so the loaded text does not count as a change even if an earlier call
  // has already installed the callback.
  d.editorBufferChanged = false;
  d.editorBuffer->add_modify_callback(
      [](int, int inserted, int deleted, int, const char*, void* data) {
        // The callback also runs for changes of style alone, where both counts are 0.
        if (inserted || deleted) static_cast<Impl*>(data)->editorBufferChanged = true;
      },
      &d);
}

void FLTKWINDOW::helpFile(std::string_view document) {
  // The viewer gets the path as its one argument; no shell sees it.
  std::string program = "xdg-open", path(document);
  char* argv[] = {program.data(), path.data(), nullptr};
  pid_t pid = 0;
  // Zero means the viewer was started, and its pid is kept for reaping. An error that the viewer
  // meets later is not reported here.
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0)
    d_->viewers.push_back(pid);
  else
    messageBox("The document viewer (xdg-open) could not be started for " + path, "Help");
}

// The status bar has one part, the front end's status line: part 1 writes there and is drawn at
// once, since a fit that writes its iteration lines does not come back to the event loop
// before it ends.
void FLTKWINDOW::statusBar(std::int32_t part, std::string_view text) {
  if (part != 1 || !d_->status) return;
  d_->status->copy_label(std::string(text).c_str());
  d_->status->redraw();
  Fl::flush();
}

std::string FLTKWINDOW::statusText() const {
  const char* label = d_->status ? d_->status->label() : nullptr;
  return label ? label : "";
}

void FLTKWINDOW::postEvent(const KITEVENT& event) { d_->events.push_back(event); }

void FLTKWINDOW::setScript(std::deque<STEP> steps) {
  // Replaces the steps still waiting, whereas addStep appends. Even an empty script turns scripted
  // running on, and nextEvent then asks the open windows to close one by one.
  d_->script = std::move(steps);
  d_->scripted = true;
}

void FLTKWINDOW::addStep(STEP step) {
  d_->script.push_back(std::move(step));
  d_->scripted = true;
}

void FLTKWINDOW::supplyFile(std::string name) { d_->suppliedFiles.push_back(std::move(name)); }

void FLTKWINDOW::pressDialogButton() {
  // Has the same effect as the OK button: the window is hidden and runModal returns. With nothing
  // shown it does nothing.
  if (d_->modal) d_->modal->hide();
}

std::int32_t FLTKWINDOW::dialogShown() const { return d_->modal ? d_->modalId : 0; }

std::string FLTKWINDOW::dialogText() const {
  const Impl& d = *d_;
  // Without a message box this reads the About text of the loaded dialog, whether or not it is
  // being shown.
  if (d.modalId == kMessageBoxShown) return d.modalText;
  const auto it = d.fields.find(kFieldAboutText);
  return it != d.fields.end() && it->second->label() ? it->second->label() : "";
}

std::string FLTKWINDOW::rootText() const {
  const Impl& d = *d_;
  if (!d.canvas) return {};
  std::vector<const PAGEMARK*> lines;
  for (const PAGEMARK& m : d.canvas->page.marks) lines.push_back(&m);
  // Orders the lines by falling v, so one at 0.9 comes before one at 0.5. Lines of equal height
  // keep the order in which they were added.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const PAGEMARK* a, const PAGEMARK* b) { return a->points[0].v > b->points[0].v; });
  std::string text;
  for (const PAGEMARK* m : lines) text += m->text + '\n';
  return text;
}

bool FLTKWINDOW::rootShown() const { return d_->root && d_->root->shown(); }

// The map is sorted by handle, so with several pages open this is the lowest one.
std::int32_t FLTKWINDOW::pageShown() const { return d_->pages.empty() ? kNoWindow : d_->pages.begin()->first; }

bool FLTKWINDOW::editorOpen() const { return d_->editorHandle != kNoWindow; }

std::string FLTKWINDOW::editorTitle() const { return d_->editor ? d_->editorFile : std::string(); }

std::string FLTKWINDOW::editorText() const {
  if (!d_->editorBuffer) return {};
  char* text = d_->editorBuffer->text();
  std::string copy(text);
  // The buffer returns a copy allocated with malloc, so it is released with free and not delete.
  free(text);
  return copy;
}

bool FLTKWINDOW::savePicture(const std::string& pngFile) {
  Impl& d = *d_;
  if (!d.root || !d.root->shown()) return false;
  d.root->wait_for_expose();  // a window just shown is drawn before it is read
  Fl::check();
  Fl::flush();
  // fl_read_image reads from the current window, so the root window must be made current first.
  d.root->make_current();
  const int w = d.root->w(), h = d.root->h();
  unsigned char* rgb = fl_read_image(nullptr, 0, 0, w, h);
  if (!rgb) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int r = 0; r < h; ++r) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r) * stride);
    for (int c = 0; c < w; ++c) {
      const unsigned char* px = &rgb[(static_cast<std::size_t>(r) * w + c) * 3];
      // The reverse of the unpacking in drawPageInto: the bytes 255, 128, 0 become 0xFF8000.
      row[c] = static_cast<std::uint32_t>(px[0]) << 16 | static_cast<std::uint32_t>(px[1]) << 8 | px[2];
    }
  }
  // fl_read_image allocated the array with new[], and its pixels have been copied by now.
  delete[] rgb;
  // Tells cairo that the pixels were changed behind its back, before it writes them out.
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, pngFile.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace korvane::graphics
