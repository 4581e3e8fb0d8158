// Process entry of ostrel-server.
int main() { return 0; }
