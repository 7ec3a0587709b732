// Code shared by the developer tools and the tests (table generation, packing) lives beside
// this file; this one only keeps the library non-empty.
namespace toolSupport {
int libraryPresent() { return 1; }
}  // namespace toolSupport
