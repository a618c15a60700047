// The Linux platform layer of the desktop window: a GTK window holding a WebKitGTK web view.

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/codec.h"
#include "base/json.h"
#include "desktop/capture/bridge.h"
#include "desktop/capture/x11_targets.h"
#include "desktop/update/release.h"
#include "desktop/update/update.h"
#include "desktop/window/open_window.h"
#include "desktop/window/scripts.h"
#include "desktop/window/shell.h"
#include "desktop/window/shim.h"
#include "desktop/window/window_logic.h"

// Toolkit headers last: Xlib's macros (Status, Bool, None) clash with the C++ headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#undef Status

namespace desktop {
namespace {

const char kNoProfile[] = "Não foi possível encontrar a pasta de configuração do usuário.";
const char kNoWindow[] = "Não foi possível abrir a janela do Tarvelo";
const char kNoWebView[] = "Não foi possível iniciar o WebKitGTK. Verifique se ele está instalado.";

// Blocks in gtk_dialog_run() until the box is answered. There is no parent window, so it also
// works before the main window exists or after it was destroyed. The text goes through "%s", so a
// percent sign in it is printed and not read as a format.
void errorBox(const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "Tarvelo");
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}

// Memory handed to the page for one capture session.
class heapBuffer : public sharedBuffer {
 public:
  explicit heapBuffer(size_t n) : bytes(n, 0) {}
  size_t size() const override { return bytes.size(); }
  std::vector<uint8_t> bytes;
};

// Where capture notifications from other threads land; cut when the window ends.
struct dispatchLink {
  // Held just for the read or write of the pointer, not while the bridge runs.
  std::mutex mu;
  nativeCaptureBridge* bridge = nullptr;  // guarded by mu; used on the main thread only
};

// One object plays three parts for windowCore: it drives the window, performs the fullscreen steps
// and carries capture traffic to the page. GTK calls belong on the main thread; notify() is the
// way in from other threads, through link_. The static functions further down are GLib callbacks
// that get the shell, or the link, as their user pointer.
class gtkShell : public windowHost, public fullscreenOps, public bridgeHost {
 public:
  gtkShell(std::string url, std::string folder, std::string publicInstance, bool mockDevices)
      : url_(std::move(url)),
        folder_(std::move(folder)),
        publicInstance_(std::move(publicInstance)),
        mockDevices_(mockDevices) {}

  base::Status run(const OpenWindowOptions& options);

  // windowHost
  void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
  void navigate(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  void showPage(const std::string& html) override { webkit_web_view_load_html(view_, html.c_str(), nullptr); }
  bool startTimer(int id, int ms) override {
    // A restart replaces the running source, so timers_ holds at most one source per id.
    killTimer(id);
    auto* data = new std::pair<gtkShell*, int>(this, id);
    // GLib owns the pair from here and frees it through the last argument when the source goes,
    // whether it fired or was removed.
    guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(ms), onTimer, data,
                                      [](gpointer p) { delete static_cast<std::pair<gtkShell*, int>*>(p); });
    if (!source) return false;
    timers_[id] = source;
    return true;
  }
  void killTimer(int id) override {
    auto it = timers_.find(id);
    // An id that was never started, or has already fired and left the map, is ignored;
    // g_source_remove() complains about a source that no longer exists.
    if (it == timers_.end()) return;
    g_source_remove(it->second);
    timers_.erase(it);
  }
  bool askRetry(const std::string& text) override {
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(box), "Tentar novamente", GTK_RESPONSE_ACCEPT, "Cancelar",
                           GTK_RESPONSE_CANCEL, nullptr);
    gtk_window_set_title(GTK_WINDOW(box), "Tarvelo");
    // Runs a nested main loop until answered. Closing the box without a button gives another
    // response code, which counts as "Cancelar".
    int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return answer == GTK_RESPONSE_ACCEPT;
  }
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void toggleMaximize() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
  }
  void close() override { gtk_window_close(GTK_WINDOW(window_)); }
  void beginDrag() override {
    // GTK starts a move from a real pointer press, so the last one recorded by onPress() is
    // replayed with its button, screen position and time. With no press yet there is nothing to
    // start from.
    if (!pressed_) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), int(pressButton_), pressX_, pressY_, pressTime_);
  }
  bool removeCaption() override {
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    return true;
  }
  void runScript(const std::string& script) override {
    // The script's result and errors are dropped: no callback is given.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  void addScript(const std::string& source) override {
    // Top frame only, before the page's own scripts run; embedded frames do not get the script.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    // The manager took its own reference, so this one can go.
    webkit_user_script_unref(script);
  }
  // Fires onDestroy(), which clears window_ and ends the main loop.
  void destroy() override { gtk_widget_destroy(window_); }

  // fullscreenOps. Besides asking the window manager, the window itself is laid over the whole
  // monitor, so that fullscreen also holds where no window manager honours the request.
  bool save() override {
    GdkWindow* w = gtk_widget_get_window(window_);
    // No GdkWindow exists until the widget is realized; then nothing is saved and the caller gets
    // false.
    if (!w) return false;
    GdkDisplay* display = gdk_window_get_display(w);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, w);
    if (!monitor) return false;
    // The fullscreen call in cover() wants a monitor number, not a pointer, so the number is
    // searched for here. It stays 0 when no entry matches.
    monitorIndex_ = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); i++)
      if (gdk_display_get_monitor(display, i) == monitor) monitorIndex_ = i;
    gdk_monitor_get_geometry(monitor, &monitorArea_);
    // Taken from the present state: after removeCaption() this is false, so leaving fullscreen
    // does not bring the caption back.
    savedDecorated_ = gtk_window_get_decorated(GTK_WINDOW(window_));
    gtk_window_get_position(GTK_WINDOW(window_), &saved_.x, &saved_.y);
    gtk_window_get_size(GTK_WINDOW(window_), &saved_.width, &saved_.height);
    return true;
  }
  // Depends on the monitor values from save(), which has to succeed first. For a 2560x1440 monitor
  // placed to the right of a 1920 wide one, the window moves to 1920,0 and is resized to 2560x1440
  // before fullscreen is requested.
  bool cover() override {
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_move(GTK_WINDOW(window_), monitorArea_.x, monitorArea_.y);
    gtk_window_resize(GTK_WINDOW(window_), monitorArea_.width, monitorArea_.height);
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(window_), gtk_widget_get_screen(window_), monitorIndex_);
    return true;
  }
  void restore() override {
    // Fullscreen is left first, so that the decoration, position and size set next apply to an
    // ordinary window.
    gtk_window_unfullscreen(GTK_WINDOW(window_));
    gtk_window_set_decorated(GTK_WINDOW(window_), savedDecorated_);
    gtk_window_move(GTK_WINDOW(window_), saved_.x, saved_.y);
    gtk_window_resize(GTK_WINDOW(window_), saved_.width, saved_.height);
  }

  // bridgeHost
  std::string source() override {
    const char* uri = webkit_web_view_get_uri(view_);
    // The view has no URI until something is loaded; a null here would break the std::string.
    return uri ? uri : "";
  }
  void postJSON(const std::string& json) override {
    // Pixels reach the page's buffer just before the frame message that announces them.
    std::optional<boost::json::value> v = base::parseWhole(json);
    // Without an active buffer, before deliver() or after release(), a frame message is passed on
    // without pixels.
    if (v && v->is_object() && activeBuffer_) {
      auto& o = v->as_object();
      auto* type = o.if_contains("type");
      if (type && type->is_string() && type->as_string() == "frame") {
        int64_t w = o.at("width").to_number<int64_t>(), h = o.at("height").to_number<int64_t>();
        // Four bytes a pixel: 1280 by 720 needs 3,686,400 bytes.
        size_t length = size_t(w) * size_t(h) * 4;
        // A size of zero or less, or a length beyond the buffer, skips the pixels; the message
        // itself still goes out below.
        if (w > 0 && h > 0 && length <= activeBuffer_->bytes.size()) {
          // A view, not a copy: the encoder reads straight from the session's buffer.
          std::string_view pixels(reinterpret_cast<const char*>(activeBuffer_->bytes.data()), length);
          // The id is quoted as JSON so that it stands as a string literal inside the script.
          // Base64 adds a third: 3,686,400 bytes become 4,915,200 characters.
          runScript(shimPixels(base::quoteJSON(std::string(o.at("id").as_string())), base::base64Encode(pixels)));
        }
      }
    }
    runScript(shimMessage(json));
  }
  std::shared_ptr<sharedBuffer> createBuffer(size_t size, uint32_t& code) override {
    // Ordinary process memory, which the page cannot see; its content travels as text in
    // postJSON(). The error code is left untouched.
    return std::make_shared<heapBuffer>(size);
  }
  // The cast holds because createBuffer() makes nothing but heapBuffer objects; deliver() relies
  // on the same.
  uint8_t* memory(sharedBuffer& b) override { return static_cast<heapBuffer&>(b).bytes.data(); }
  uint32_t deliver(const std::shared_ptr<sharedBuffer>& b, const std::string& additionalData) override {
    // From now on frame messages take their pixels from this buffer.
    activeBuffer_ = std::static_pointer_cast<heapBuffer>(b);
    // The page is told only the size and the additional data here, not the content.
    runScript(shimBuffer(b->size(), additionalData));
    return 0;
  }
  void release(const std::shared_ptr<sharedBuffer>& b) override {
    // Compared first, so a late release of an earlier session's buffer does not take away the
    // buffer of a newer one.
    if (activeBuffer_ == b) activeBuffer_.reset();
  }
  // May be called from any thread: it touches no widget and only queues onCaptureNotice() for the
  // main loop. The queued source carries its own reference to the link, so the link stays valid
  // however late the notice runs.
  bool notify() override {
    auto* link = new std::shared_ptr<dispatchLink>(link_);
    // Default priority puts notices level with ordinary events; the usual idle priority would let
    // redraws hold them back.
    g_idle_add_full(G_PRIORITY_DEFAULT, onCaptureNotice, link,
                    [](gpointer p) { delete static_cast<std::shared_ptr<dispatchLink>*>(p); });
    return true;
  }
  std::vector<captureTarget> listTargets() override {
    // Stays 0 when the window is not realized or is not an X11 window.
    unsigned long owner = 0;
    GdkWindow* w = gtk_widget_get_window(window_);
    if (w && GDK_IS_X11_WINDOW(w)) owner = gdk_x11_window_get_xid(w);
    return listWindowsCaptureTargets(owner);
  }

 private:
  static gboolean onTimer(gpointer p) {
    // Copied out of the pair, so the values do not depend on the source's data while the logic
    // runs.
    auto [shell, id] = *static_cast<std::pair<gtkShell*, int>*>(p);
    // Erased before the logic is called. If the logic starts the same id again, its new entry must
    // survive; erasing afterwards would drop that entry, and killTimer() could no longer find the
    // new source.
    shell->timers_.erase(id);  // one-shot unless the logic starts it again
    shell->core_->logic().timer(id);
    return G_SOURCE_REMOVE;
  }
  static gboolean onCaptureNotice(gpointer p) {
    auto& link = *static_cast<std::shared_ptr<dispatchLink>*>(p);
    nativeCaptureBridge* bridge;
    {
      // The lock ends before dispatch(), so the bridge's work does not run under it. The pointer
      // cannot be cut in between, because run() clears it on this same thread.
      std::lock_guard lock(link->mu);
      bridge = link->bridge;
    }
    // A notice that was queued before the link was cut finds null here and does nothing.
    if (bridge) bridge->dispatch();
    return G_SOURCE_REMOVE;
  }
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer p) {
    // Closing before the web view is built ends the whole process with code 0. Later, FALSE lets
    // GTK destroy the window, which leads to onDestroy().
    if (!static_cast<gtkShell*>(p)->webViewReady_) std::exit(0);
    return FALSE;
  }
  static void onDestroy(GtkWidget*, gpointer p) {
    auto* shell = static_cast<gtkShell*>(p);
    // The widget is being destroyed, so its pointer must not be used again; gtk_main() in run()
    // then returns.
    shell->window_ = nullptr;
    gtk_main_quit();
  }
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Values other than strings are ignored, not converted.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    // The text was allocated for the caller; it is copied into message first and freed before the
    // logic runs.
    g_free(text);
    static_cast<gtkShell*>(p)->core_->logic().pageMessage(message);
  }
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto& core = *static_cast<gtkShell*>(p)->core_;
    // A load reports several events, and just the last one counts. WebKit sends it after a failed
    // load too. Loads that finish before the core has started are ignored.
    if (event == WEBKIT_LOAD_FINISHED && core.started()) core.logic().navigationCompleted();
  }
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no context menu
  }
  // Camera, microphone and screen requests get a question, as a browser would ask; every
  // other permission keeps the web view's default (refused).
  static gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer p) {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    std::string what;
    // The test for both devices comes before the camera test; the other way round, a request for
    // both would be described as camera only.
    if (webkit_user_media_permission_is_for_display_device(media)) what = "compartilhar a sua tela";
    else if (webkit_user_media_permission_is_for_audio_device(media) && webkit_user_media_permission_is_for_video_device(media))
      what = "usar o microfone e a câmera";
    else if (webkit_user_media_permission_is_for_video_device(media)) what = "usar a câmera";
    else what = "usar o microfone";
    // A missing URI becomes an empty text, and an empty origin is shown as "esta página".
    std::string origin = urlOrigin(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "");
    std::string text = "Permitir que " + (origin.empty() ? std::string("esta página") : origin) + " possa " + what + "?";
    auto* shell = static_cast<gtkShell*>(p);
    // Not run with gtk_dialog_run(): the box is merely shown, the page keeps running, and the
    // answer comes later through "response".
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(shell->window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(box), "Bloquear", GTK_RESPONSE_REJECT, "Permitir", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_title(GTK_WINDOW(box), "Tarvelo");
    // WebKit's own reference may go when this handler returns; this one keeps the request alive
    // until the answer, where it is given back.
    g_object_ref(request);
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, int answer, gpointer r) {
                       auto* req = WEBKIT_PERMISSION_REQUEST(r);
                       // Just "Permitir" allows. Closing the box in another way gives a different
                       // code and so denies.
                       if (answer == GTK_RESPONSE_ACCEPT) webkit_permission_request_allow(req);
                       else webkit_permission_request_deny(req);
                       g_object_unref(req);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     request);
    gtk_widget_show(box);
    // Tells WebKit that the request is taken care of, although the decision is still open.
    return TRUE;
  }
  // Records each press for beginDrag(). The position is relative to the screen, as a move drag
  // needs, and FALSE lets the web view handle the press as usual.
  static gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer p) {
    auto* shell = static_cast<gtkShell*>(p);
    shell->pressed_ = true;
    shell->pressButton_ = e->button;
    shell->pressX_ = int(e->x_root);
    shell->pressY_ = int(e->y_root);
    shell->pressTime_ = e->time;
    return FALSE;
  }

  std::string url_;
  std::string folder_;                 // the web view's own data folder
  std::string publicInstance_;         // the URL that gets native capture
  bool mockDevices_ = false;           // stand-in camera and microphone (tests)
  // Null before run() creates it and again after onDestroy().
  GtkWidget* window_ = nullptr;
  // Owned by the window once it has been added to it.
  WebKitWebView* view_ = nullptr;
  // Set once in run() and not cleared; onDelete() reads it.
  bool webViewReady_ = false;
  // Created after the view; signal handlers that use it are connected later than that.
  std::unique_ptr<windowCore> core_;
  // Created with the shell and not replaced, so notify() can copy it from another thread.
  std::shared_ptr<dispatchLink> link_ = std::make_shared<dispatchLink>();
  std::shared_ptr<heapBuffer> activeBuffer_;  // the session's buffer, while the host holds it
  std::map<int, guint> timers_;        // timer id -> GLib source
  int monitorIndex_ = 0;               // fullscreen monitor
  bool savedDecorated_ = true;         // decoration before fullscreen
  GdkRectangle saved_{};               // position and size before fullscreen
  GdkRectangle monitorArea_{};         // the whole monitor being covered
  bool pressed_ = false;               // the last pointer press, for move drags
  guint pressButton_ = 1;
  int pressX_ = 0, pressY_ = 0;
  guint32 pressTime_ = 0;
};

// Builds window, view and core in that order, runs the GTK loop until the window is destroyed,
// then takes things down. Failures before the loop show a box and return the same text as the
// status.
base::Status gtkShell::run(const OpenWindowOptions& options) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) {
    errorBox(kNoWindow);
    return base::Status::Error(kNoWindow);
  }
  gtk_window_set_title(GTK_WINDOW(window_), kTitleStarting);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  // Shown before the web view is built, so the window is already visible with its starting title.
  gtk_widget_show(window_);

  // The web view with its own data folder.
  std::string dataDir = folder_ + "/data", cacheDir = folder_ + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                    "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds the data manager now; likewise the view holds the context further down.
  g_object_unref(data);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Context and content manager can be set only at construction, hence g_object_new() with
  // properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(context);
  g_object_unref(content);  // the view holds it
  if (!view_) {
    // The empty window goes first, so the error box stands alone.
    gtk_widget_destroy(window_);
    errorBox(kNoWebView);
    return base::Status::Error(kNoWebView);
  }
  // The container takes over the view's floating reference; destroying the window destroys the
  // view too.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webViewReady_ = true;
  windowStart start;
  start.url = url_;
  start.publicInstance = publicInstance_;
  start.brandPicture = options.brandPicture;
  start.capture = runNativeCapture;
  // The shell is passed three times, once for each interface it implements.
  core_ = std::make_unique<windowCore>(*this, *this, *this, std::move(start));
  // Connected after core_ exists, because onLoadChanged() dereferences it without a check.
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  // The page reaches the window through this shim (window.chrome.webview): before every other script.
  addScript(webviewShimScript());

  gtk_widget_show(GTK_WIDGET(view_));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (settings) {
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Calls need the camera, microphone and peer connections, which WebKitGTK keeps off.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_mediasource(settings, TRUE);
    if (mockDevices_) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  }
  g_signal_connect(view_, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onPress), this);
  // The part after "::" selects messages by handler name and has to equal kMessageHandler. The
  // signal is connected before the handler is registered, so no message arrives without a
  // receiver.
  g_signal_connect(content, "script-message-received::tarvelo", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  // Comes after the shim, settings and signals, so the first page already finds them in place.
  core_->start();
  // With no bridge the link stays null and notices are dropped.
  if (nativeCaptureBridge* bridge = core_->bridge()) {
    std::lock_guard lock(link_->mu);
    link_->bridge = bridge;
  }
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  gtk_main();

  // The window is gone: capture and update work end with it.
  for (auto& [id, source] : timers_) g_source_remove(source);
  // The removed source ids are no longer valid, so the map must not keep them.
  timers_.clear();
  {
    // Cut before core_->end(): a notice that is still queued, or sent late by a capture thread,
    // must not reach a bridge that is being ended.
    std::lock_guard lock(link_->mu);
    link_->bridge = nullptr;
  }
  core_->end();
  return base::Status::OK();
}

// The web view runs helper processes; none of them may inherit this process's files and
// sockets (a listening socket held by a helper would outlive the server).
void closeOnExec() {
  // Covers descriptors open at this moment; those opened later have to set the flag themselves. If
  // the folder cannot be opened, the error code leaves the loop empty instead of throwing.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // Entries are named after the descriptor, so "17" gives 17.
    int fd = std::atoi(entry.path().filename().c_str());
    // Standard input, output and error stay inheritable.
    if (fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    // A descriptor whose flags cannot be read is skipped, and the other flags are kept.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

base::Status openWindow(const std::string& url, const OpenWindowOptions& options) {
  return openWindowAs(url, options, defaultPublicInstance());
}

base::Status openWindowAs(const std::string& url, const OpenWindowOptions& options, const std::string& publicInstance,
                          bool mockDevices) {
  if (options.skipUpdateOnce) setSkipUpdateOnce(true);
  // Has to run before the web view exists, since its helpers inherit whatever is open when they
  // start.
  closeOnExec();
  // Native capture speaks X11; on a Wayland session GTK goes through XWayland.
  gdk_set_allowed_backends("x11");
  // No error box here: without an initialized GTK there is nothing to draw it with, so only the
  // status reports it.
  if (!gtk_init_check(nullptr, nullptr))
    return base::Status::Error("Não foi possível inicializar a janela do Tarvelo");

  const char* config = g_get_user_config_dir();
  if (!config || !*config) {
    errorBox(kNoProfile);
    return base::Status::Error(kNoProfile);
  }
  // With /home/user/.config this gives /home/user/.config/Tarvelo/WebKit; run() puts "data" and
  // "cache" below it.
  std::string folder = (std::filesystem::path(config) / "Tarvelo" / "WebKit").string();
  // The shell outlives nothing it hands to other threads: those hold their own references.
  auto* shell = new gtkShell(url, folder, publicInstance, mockDevices);
  auto status = shell->run(options);
  // A capture run may still be ending on its thread; the shell stays for the rest of the process.
  return status;
}

}  // namespace desktop
