// Keeps a library that has no sources yet linkable while its pieces land.
