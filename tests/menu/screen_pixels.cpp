// Writes what the X screen at $DISPLAY shows in a rectangle of the root window as a binary PPM
// (P6) on standard output: screen_pixels X Y WIDTH HEIGHT. The desktop tests read the tray icon's
// pixels with it, as the user sees them over the panel.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Counts the zero bits below the lowest set bit of a channel mask, which is how far a masked pixel
// must shift right to give the channel's value; for a mask of 0x00ff0000 it returns 16, and for a
// zero mask it returns 0.
int shiftOf(std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: screen_pixels X Y WIDTH HEIGHT\n");
        return 2;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
    const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
    // Caps each side at 4096, so width * height * 4 stays at most 67108864 and fits an int, and
    // each side fits the uint16 that GetImage takes.
    if (width <= 0 || height <= 0 || width > 4096 || height > 4096) {
        std::fprintf(stderr, "screen_pixels: bad size %dx%d\n", width, height);
        return 2;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "screen_pixels: cannot open the display\n");
        return 1;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;

    // The root window's visual gives where each colour sits in a pixel.
    const xcb_visualtype_t* visual = nullptr;
    // The outer loop stops once a visual is found; the inner break only leaves the depth's visual
    // list.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                visual = v.data;
                break;
            }
    int bitsPerPixel = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) bitsPerPixel = f.data->bits_per_pixel;
    // The loop below reads each pixel as four bytes, least significant first, and takes channels
    // with the visual's masks, so any other layout is refused rather than misread.
    if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || bitsPerPixel != 32 ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        std::fprintf(stderr, "screen_pixels: only 32-bit true-colour screens in LSB order are read\n");
        return 1;
    }

    xcb_generic_error_t* error = nullptr;
    // Asks for the image with all planes (~0u) and waits for the reply; a null reply means the
    // request failed.
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), ~0u),
        &error);
    if (!image) {
        std::fprintf(stderr, "screen_pixels: GetImage failed (error %d)\n", error ? error->error_code : 0);
        return 1;
    }
    const int length = xcb_get_image_data_length(image);
    // A reply shorter than four bytes per requested pixel would make the loop read past its data.
    if (length < width * height * 4) {
        std::fprintf(stderr, "screen_pixels: short image\n");
        return 1;
    }
    const std::uint8_t* data = xcb_get_image_data(image);
    const int rs = shiftOf(visual->red_mask), gs = shiftOf(visual->green_mask), bs = shiftOf(visual->blue_mask);
    std::vector<unsigned char> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int i = 0; i < width * height; ++i) {
        // The bytes are assembled little-endian; the top byte is widened to uint32 first, so
        // shifting it by 24 never overflows a signed int.
        const std::uint32_t p = data[4 * i] | data[4 * i + 1] << 8 | data[4 * i + 2] << 16 |
                                static_cast<std::uint32_t>(data[4 * i + 3]) << 24;
        rgb.push_back(static_cast<unsigned char>((p & visual->red_mask) >> rs));
        rgb.push_back(static_cast<unsigned char>((p & visual->green_mask) >> gs));
        rgb.push_back(static_cast<unsigned char>((p & visual->blue_mask) >> bs));
    }
    std::free(image);
    xcb_disconnect(c);
    // For a 16 by 16 grab the header reads "P6\n16 16\n255\n", followed by three bytes per pixel
    // in row order.
    const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(rgb.data(), 1, rgb.size(), stdout);
    // The exit status reports whether the buffered output reached standard output.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
