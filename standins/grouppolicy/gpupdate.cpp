// Stand-in for gpupdate.exe: the machine's policies are read again at once (nothing to do here).
int main() { return 0; }
