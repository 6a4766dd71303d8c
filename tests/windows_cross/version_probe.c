/* A program that only carries a version resource (version.rc). */
int main(void) { return 0; }
