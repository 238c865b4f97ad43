/* A DLL that carries nothing but its version resource (if any). */
int td_version_file_marker = 0;
