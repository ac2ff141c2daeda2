/* A plain C99 program built against the installed headers and library. */
#include <kofrel.h>
#include <kofrel_entry.h>
#include <stdio.h>
#include <string.h>

/* Sets a name, size and mode on one entry, reads them back, and reports the result as a printed
   word and exit status. */
int main(void)
{
	kofrel_entry *entry = kofrel_entry_new();
	int ok;

	if (entry == NULL)
		return 1;
	kofrel_entry_set_pathname(entry, "dir/file.txt");
	kofrel_entry_set_size(entry, 42);
	kofrel_entry_set_mode(entry, KOFREL_TYPE_REG | 0644);
	/* The header's version macros must equal what the linked library returns, so a mismatched pair
	   fails; mode 0644 on a regular file gives "-rw-r--r--" plus a trailing blank. */
	ok = strcmp(kofrel_entry_pathname(entry), "dir/file.txt") == 0 &&
	     kofrel_entry_size(entry) == 42 &&
	     strcmp(kofrel_entry_strmode(entry), "-rw-r--r-- ") == 0 &&
	     kofrel_version_number() == KOFREL_VERSION_NUMBER &&
	     strcmp(kofrel_version_string(), KOFREL_VERSION_STRING) == 0;
	kofrel_entry_free(entry);
	printf("%s\n", ok ? "ok" : "mismatch");
	return ok ? 0 : 1;
}
