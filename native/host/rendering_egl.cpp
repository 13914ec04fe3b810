// rendering_egl.cpp: asks EGL which GL renderer this machine's default GPU
// is. Kept apart from the GTK sources because the EGL headers pull in the X11
// ones, whose macros clash with the host's names. Runs on the thread that
// calls it; nothing is left current on it afterwards.
#include <EGL/egl.h>
#include <EGL/eglext.h>


#include "host/rendering.h"

namespace kmr::host {
namespace {

constexpr EGLint kGlRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned int);

// An initialised EGL display of our own, terminated on scope exit. Mesa's
// surfaceless platform needs no window system and picks the GPU (or its
// software rasteriser) the way the desktop's own clients do; elsewhere the
// default display is used.
struct Display {
    EGLDisplay handle = EGL_NO_DISPLAY;
    Display() {
        auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (get_platform_display)
            handle = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (handle == EGL_NO_DISPLAY || !eglInitialize(handle, nullptr, nullptr)) {
            handle = eglGetDisplay(EGL_DEFAULT_DISPLAY);
            if (handle != EGL_NO_DISPLAY && !eglInitialize(handle, nullptr, nullptr)) handle = EGL_NO_DISPLAY;
        }
    }
    ~Display() {
        if (handle == EGL_NO_DISPLAY) return;
        eglMakeCurrent(handle, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglTerminate(handle);
        eglReleaseThread();
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
};

struct Context {
    EGLDisplay display;
    EGLContext handle = EGL_NO_CONTEXT;
    explicit Context(EGLDisplay d) : display(d) {
        if (!eglBindAPI(EGL_OPENGL_ES_API)) return;
        // A context that never draws needs no configuration where EGL allows
        // that (the surfaceless platform offers no configurations at all).
        const EGLint config_attributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = EGL_NO_CONFIG_KHR;
        EGLint count = 0;
        if (!eglChooseConfig(display, config_attributes, &config, 1, &count) || count < 1)
            config = EGL_NO_CONFIG_KHR;
        const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        handle = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    }
    ~Context() {
        if (handle != EGL_NO_CONTEXT) eglDestroyContext(display, handle);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

}  // namespace

std::optional<std::string> probe_gl_renderer() {
    Display display;
    if (display.handle == EGL_NO_DISPLAY) return std::nullopt;
    Context context(display.handle);
    if (context.handle == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display.handle, EGL_NO_SURFACE, EGL_NO_SURFACE, context.handle))
        return std::nullopt;
    auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
    const unsigned char* renderer = get_string ? get_string(kGlRenderer) : nullptr;
    if (!renderer) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(renderer));
}

}  // namespace kmr::host
