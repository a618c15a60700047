// The Windows capture engine: monitors and windows from user32, frames from
// Windows.Graphics.Capture into Direct3D 11 textures, read back through one staging texture.
// The Windows Runtime interfaces are reached by their published IIDs and method positions
// (IUnknown 0-2, IInspectable 3-5).
#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <roapi.h>
#include <winstring.h>

#include <cstdio>
#include <string>

#include "desktop/capture/engine.h"
#include "desktop/capture/win_targets.h"
#include "base/wide_text.h"

namespace desktop {
namespace {

constexpr GUID kGraphicsCaptureItemInterop = {0x3628e81b, 0x3cac, 0x4c60, {0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56}};
constexpr GUID kGraphicsCaptureItem = {0x79c3f95b, 0x31f7, 0x4ec2, {0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60}};
constexpr GUID kDXGIDevice = {0x54ec77fa, 0x1377, 0x44e6, {0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c}};
constexpr GUID kDirect3DDevice = {0xa37624ab, 0x8d5f, 0x4650, {0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70}};
constexpr GUID kFramePoolStatics2 = {0x589b103f, 0x6bbc, 0x5df5, {0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5}};
constexpr GUID kDxgiInterfaceAccess = {0xa9b3d012, 0x3df2, 0x4ee3, {0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1}};
constexpr GUID kTexture2D = {0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
constexpr GUID kClosable = {0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};

constexpr int kPixelFormat = 87;  // DirectXPixelFormat B8G8R8A8UIntNormalized
constexpr int kBuffers = 2;

struct sizeInt32 {
  int32_t width, height;
};

// ---- captureObject: a raw interface pointer called by method position

template <typename R = HRESULT, typename... A>
R invoke(void* object, int slot, A... args) {
  using fn = R(STDMETHODCALLTYPE*)(void*, A...);
  // The object's first word points to its method table, and the object itself goes in as the first
  // argument, as COM expects. The signature is deduced from the arguments, so callers must pass
  // the exact parameter types; a wrong slot or type is not caught at compile time.
  return reinterpret_cast<fn>((*static_cast<void***>(object))[slot])(object, args...);
}

std::string withCode(const char* message, HRESULT hr) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s (0x%08x)", message, unsigned(hr));
  return buf;
}

base::Status failed(const char* message, HRESULT hr) { return base::Status::Error(withCode(message, hr)); }

// Slot 2 is Release. Null is accepted and the pointer is cleared, so a second call does nothing.
void releaseObject(void*& p) {
  if (p) invoke<ULONG>(p, 2);
  p = nullptr;
}

// Slot 0 is QueryInterface. On success the caller owns a new reference in `out`; on failure `out`
// is null, so later clean-up can release it without a check.
base::Status query(void* object, const GUID& iid, void*& out) {
  HRESULT hr = invoke(object, 0, &iid, &out);
  if (FAILED(hr)) {
    out = nullptr;
    return failed("Interface do Windows indisponível", hr);
  }
  return base::Status::OK();
}

// Close through IClosable when the object has it, then release.
void closeObject(void*& p) {
  if (!p) return;
  void* closable = nullptr;
  // The query adds a reference of its own, which is released here separately from the one held in
  // `p`. Slot 6, the first after IInspectable, is Close.
  if (SUCCEEDED(invoke(p, 0, &kClosable, &closable)) && closable) {
    invoke(closable, 6);
    releaseObject(closable);
  }
  releaseObject(p);
}

// Needs the Windows Runtime initialised on this thread, which runNativeCapture does first. The
// name string is deleted before the result is checked, so neither outcome leaks it, and the caller
// owns the returned factory.
base::Status captureFactory(const wchar_t* className, const GUID& iid, void*& factory) {
  HSTRING name = nullptr;
  HRESULT hr = WindowsCreateString(className, UINT32(wcslen(className)), &name);
  if (FAILED(hr)) return failed("O Windows não pôde iniciar a captura", hr);
  hr = RoGetActivationFactory(name, iid, &factory);
  WindowsDeleteString(name);
  if (FAILED(hr)) {
    factory = nullptr;
    return failed("A captura nativa deste Windows não está disponível", hr);
  }
  return base::Status::OK();
}

// ---- targets

struct captureTargetList {
  HWND owner;
  HWND shell;
  std::vector<captureTarget> targets;
};

BOOL CALLBACK onMonitor(HMONITOR m, HDC, LPRECT, LPARAM p) {
  auto* list = reinterpret_cast<captureTargetList*>(p);
  if (list->targets.size() < kMostTargets) {
    captureTarget t;
    // Monitors are enumerated before windows, so the list size is the number of monitors so far
    // and the first one gets 1.
    t.Label = "Monitor " + std::to_string(list->targets.size() + 1);
    t.Kind = "monitor";
    t.handle = reinterpret_cast<uintptr_t>(m);
    list->targets.push_back(std::move(t));
  }
  return TRUE;
}

BOOL CALLBACK onWindow(HWND w, LPARAM p) {
  auto* list = reinterpret_cast<captureTargetList*>(p);
  // Returning TRUE means "skip this one and go on"; once the list is full, the remaining windows
  // are visited but not added.
  if (w == list->owner || w == list->shell || list->targets.size() >= kMostTargets) return TRUE;
  if (!IsWindowVisible(w) || (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW)) return TRUE;
  wchar_t title[256];
  // The count excludes the terminator, so a longer title is cut to 255 UTF-16 units; zero covers
  // both an untitled window and a failed call.
  int n = GetWindowTextW(w, title, 256);
  if (n <= 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  captureTarget t;
  t.Label = base::narrow(std::wstring_view(title, size_t(n)));
  t.Kind = "window";
  t.handle = reinterpret_cast<uintptr_t>(w);
  t.process = pid;
  list->targets.push_back(std::move(t));
  return TRUE;
}

// Windows can reuse a window handle after its window is destroyed, so the process id recorded at
// listing must match too. A zero thread id means the window is gone. Monitors are not checked.
bool stillAvailable(const captureTarget& t) {
  if (t.Kind != "window") return true;
  DWORD pid = 0;
  return GetWindowThreadProcessId(reinterpret_cast<HWND>(t.handle), &pid) != 0 && pid == t.process;
}

// ---- one run's Windows objects

class wgcSource : public captureSource {
 public:
  explicit wgcSource(const captureTarget& t) : target_(t) {}
  // Objects go in reverse order of dependence: the mapping needs both the context and the staging
  // texture, and the session and pool are closed before the device beneath them is released. A run
  // may stop at any stage of open or start, so each pointer can still be null here.
  ~wgcSource() override {
    if (mapped_) context_->Unmap(staging_, 0);
    if (staging_) staging_->Release();
    closeObject(session_);
    closeObject(pool_);
    releaseObject(poolFactory_);
    releaseObject(device_);
    releaseObject(deviceObject_);
    releaseObject(dxgi_);
    if (context_) context_->Release();
    if (d3d_) d3d_->Release();
    releaseObject(item_);
    releaseObject(interop_);
  }

  base::Status open(int& width, int& height) override {
    if (auto st = captureFactory(L"Windows.Graphics.Capture.GraphicsCaptureItem", kGraphicsCaptureItemInterop, interop_);
        !st.ok())
      return st;
    // Slot 4 creates the item for a monitor and slot 3 for a window; the handle is the one stored
    // when the target was listed.
    HRESULT hr = target_.Kind == "monitor"
                     ? invoke(interop_, 4, reinterpret_cast<HMONITOR>(target_.handle), &kGraphicsCaptureItem, &item_)
                     : invoke(interop_, 3, reinterpret_cast<HWND>(target_.handle), &kGraphicsCaptureItem, &item_);
    // A success code with no item would make a misleading message, so E_POINTER is reported in its
    // place.
    if (FAILED(hr) || !item_) return failed("Não foi possível capturar a fonte escolhida", FAILED(hr) ? hr : E_POINTER);
    hr = invoke(item_, 7, &size_);
    if (FAILED(hr)) return failed("Não foi possível ler o tamanho da captura", hr);
    width = size_.width;
    height = size_.height;
    return base::Status::OK();
  }

  bool stillAvailable() override { return desktop::stillAvailable(target_); }

  // The first call builds the device, pool and session, so their set-up errors come out of here
  // and not out of open. Later calls only poll, without waiting for a frame.
  base::Status next(captureFrame& frame, bool& got) override {
    got = false;
    if (!session_) {
      if (auto st = start(); !st.ok()) return st;
    }
    void* f = nullptr;
    HRESULT hr = invoke(pool_, 7, &f);
    if (FAILED(hr)) return failed("O Windows interrompeu a captura", hr);
    // Success with a null frame means that none is ready yet; `got` stays false and the run tries
    // again at the next tick.
    if (!f) return base::Status::OK();
    auto st = copy(f, frame);
    // Closing hands the buffer back to the pool, which has only kBuffers of them. The pixels are
    // already in the staging texture, so `frame` does not depend on it, and it is closed even when
    // the copy failed.
    closeObject(f);
    if (st.ok()) got = true;
    return st;
  }

  base::Status resize(int width, int height) override {
    // Slot 6 recreates the buffers within the same pool, so the session carries on. The staging
    // texture is left alone; copy replaces it when a texture of another size arrives. The pool
    // exists by now, since runCapture resizes only after a successful next.
    HRESULT hr = invoke(pool_, 6, device_, kPixelFormat, int32_t(kBuffers), sizeInt32{width, height});
    if (FAILED(hr)) return failed("Não foi possível redimensionar a captura", hr);
    return base::Status::OK();
  }

 private:
  // The device, the frame pool and the session, made once the output box is known.
  base::Status start() {
    // BGRA support matches the pool's pixel format. The steps below form a chain: D3D device, its
    // DXGI view, the WinRT device made from that, then the pool, the session and the start of
    // capture.
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, &d3d_, nullptr, &context_);
    if (FAILED(hr)) return failed("A placa de vídeo não iniciou a captura", hr);
    if (auto st = query(d3d_, kDXGIDevice, dxgi_); !st.ok()) return st;
    using createFn = HRESULT(WINAPI*)(void* dxgiDevice, void** graphicsDevice);
    // The function is looked up at run time, so its absence becomes an ordinary error status.
    auto create = reinterpret_cast<createFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice")));
    hr = create ? create(dxgi_, &deviceObject_) : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    if (FAILED(hr)) return failed("Não foi possível preparar o dispositivo de captura", hr);
    if (auto st = query(deviceObject_, kDirect3DDevice, device_); !st.ok()) return st;
    if (auto st = captureFactory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool", kFramePoolStatics2,
                                 poolFactory_);
        !st.ok())
      return st;
    // This is the free-threaded creation, which needs no dispatcher queue on this thread; frames
    // are polled by next. The initial size is the one open read from the item.
    hr = invoke(poolFactory_, 6, device_, kPixelFormat, int32_t(kBuffers), size_, &pool_);
    if (FAILED(hr)) return failed("Não foi possível abrir os quadros de captura", hr);
    hr = invoke(pool_, 10, item_, &session_);
    if (FAILED(hr)) return failed("Não foi possível criar a sessão de captura", hr);
    hr = invoke(session_, 6);
    if (FAILED(hr)) return failed("O Windows não iniciou a captura", hr);
    return base::Status::OK();
  }

  // The frame's pixels into the staging texture and out through a mapping held until the next
  // frame (the engine copies them before it asks again).
  base::Status copy(void* f, captureFrame& frame) {
    // A texture cannot be the target of a GPU copy while it is mapped. Unmapping ends the life of
    // the previous frame's pixels.
    if (mapped_) {
      context_->Unmap(staging_, 0);
      mapped_ = false;
    }
    sizeInt32 content{};
    HRESULT hr = invoke(f, 8, &content);
    if (FAILED(hr)) return failed("O quadro de vídeo não tem tamanho válido", hr);
    frame.contentWidth = content.width;
    frame.contentHeight = content.height;
    void* surface = nullptr;
    hr = invoke(f, 6, &surface);
    if (FAILED(hr)) return failed("Não foi possível ler o quadro", hr);
    void* access = nullptr;
    ID3D11Texture2D* texture = nullptr;
    // The WinRT surface does not expose the texture directly: slot 3 of the access interface hands
    // it out with its own reference, so `access` and `surface` can be released before it is used.
    hr = invoke(surface, 0, &kDxgiInterfaceAccess, &access);
    if (SUCCEEDED(hr)) hr = invoke(access, 3, &kTexture2D, reinterpret_cast<void**>(&texture));
    releaseObject(access);
    releaseObject(surface);
    if (FAILED(hr) || !texture) return failed("Não foi possível acessar a imagem", FAILED(hr) ? hr : E_POINTER);

    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    frame.textureWidth = int(desc.Width);
    frame.textureHeight = int(desc.Height);
    // The content size can change before the pool does. If a window grows from 800×600 to
    // 1000×700, the texture is still 800×600; `pixels` stays null, next still reports a frame, and
    // runCapture calls resize with 1000×700.
    if (content.width <= 0 || content.height <= 0 || int(desc.Width) < content.width ||
        int(desc.Height) < content.height) {
      texture->Release();
      return base::Status::OK();  // no picture: the engine only recreates the pool
    }
    if (!staging_ || stagingWidth_ != desc.Width || stagingHeight_ != desc.Height) {
      if (staging_) staging_->Release();
      staging_ = nullptr;
      // Starting from the frame's own description keeps size and format identical, which
      // CopyResource requires. A staging texture may not have bind flags, and the CPU can read it
      // only with the read access flag.
      D3D11_TEXTURE2D_DESC s = desc;
      s.Usage = D3D11_USAGE_STAGING;
      s.BindFlags = 0;
      s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      s.MiscFlags = 0;
      hr = d3d_->CreateTexture2D(&s, nullptr, &staging_);
      if (FAILED(hr)) {
        texture->Release();
        return failed("Não foi possível reservar a imagem", hr);
      }
      stagingWidth_ = desc.Width;
      stagingHeight_ = desc.Height;
    }
    context_->CopyResource(staging_, texture);
    texture->Release();
    D3D11_MAPPED_SUBRESOURCE m;
    // Without the do-not-wait flag, Map blocks until the GPU has finished the copy.
    hr = context_->Map(staging_, 0, D3D11_MAP_READ, 0, &m);
    if (FAILED(hr)) return failed("A placa de vídeo não entregou o quadro", hr);
    mapped_ = true;
    frame.pixels = static_cast<const uint8_t*>(m.pData);
    frame.pitch = m.RowPitch;
    // Rows are RowPitch apart, which may exceed width × 4. Only the content's rows are counted,
    // although the texture may be taller: 700 rows at a pitch of 4096 give 2,867,200 bytes, the
    // bound copyCapturePixels checks against.
    frame.length = size_t(m.RowPitch) * size_t(content.height);
    return base::Status::OK();
  }

  captureTarget target_;
  // Read once in open and used for the pool's first buffers; resize does not update it.
  sizeInt32 size_{};
  void* interop_ = nullptr;        // IGraphicsCaptureItemInterop
  void* item_ = nullptr;           // IGraphicsCaptureItem
  ID3D11Device* d3d_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  void* dxgi_ = nullptr;           // IDXGIDevice
  void* deviceObject_ = nullptr;   // from CreateDirect3D11DeviceFromDXGIDevice
  void* device_ = nullptr;         // IDirect3DDevice
  void* poolFactory_ = nullptr;    // IDirect3D11CaptureFramePoolStatics2
  void* pool_ = nullptr;           // IDirect3D11CaptureFramePool
  void* session_ = nullptr;        // IGraphicsCaptureSession
  ID3D11Texture2D* staging_ = nullptr;
  UINT stagingWidth_ = 0, stagingHeight_ = 0;
  // True while staging_ is mapped, which is as long as the last frame's pixels can be read.
  bool mapped_ = false;
};

}  // namespace

std::vector<captureTarget> listWindowsCaptureTargets(HWND owner) {
  captureTargetList list{owner, GetShellWindow(), {}};
  // Both enumerations call back synchronously, so the local list outlives them. Monitors go first
  // and so take their places before windows can fill the limit.
  EnumDisplayMonitors(nullptr, nullptr, onMonitor, reinterpret_cast<LPARAM>(&list));
  EnumWindows(onWindow, reinterpret_cast<LPARAM>(&list));
  return std::move(list.targets);
}

base::Status runNativeCapture(const std::shared_ptr<base::Context>& ctx, const captureTarget& target, int height, int fps,
                              uint8_t* out, size_t outSize, const captureProgress& progress, ackQueue& ack) {
  // S_FALSE, for a thread already initialised, also passes the check and needs its own
  // RoUninitialize.
  HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(hr)) return failed("Não foi possível iniciar o Windows Runtime", hr);
  base::Status st;
  {
    // The inner scope destroys the source, and with it every interface it holds, before the
    // runtime is shut down below.
    wgcSource source(target);
    st = runCapture(ctx, source, height, fps, out, outSize, progress, ack);
  }
  RoUninitialize();
  return st;
}

}  // namespace desktop
