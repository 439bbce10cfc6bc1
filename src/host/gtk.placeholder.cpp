// Placeholder so the GUI library is never empty; removed by the desktop host.
namespace orvel::host {
void placeholder() {}
}  // namespace orvel::host
