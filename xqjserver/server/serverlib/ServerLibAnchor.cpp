// Keeps the library's static part non-empty while its units are being added.
namespace xqj {
int serverLibAnchor() { return 0; }
} // namespace xqj
