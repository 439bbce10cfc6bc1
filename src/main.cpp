// Placeholder entry point; replaced by the desktop host.
int main() { return 0; }
