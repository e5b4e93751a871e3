"""What TETHRA prints, character for character, for the end-to-end tests.

A time stamp text shows as TS: the harness checks every time stamp that TETHRA
prints (format and value) and puts TS in its place before output is compared.
"""

# Stands for one time stamp text, which ends in a newline.
TS = "<time stamp>\n"

# The banner and the start line, with the empty line that follows it.
HEADER = "\nTETHRA 1.8\n\nStarting at " + TS + "\n"

HELP = (
    "TETHRA is used to keep APPC links active as much as possible.  The\n"
    "most common use is to keep APPN end nodes talking to their network nodes.\n\n"
    "If you invoke TETHRA with no arguements, it will look through your link\n"
    "definitions for a link marked as PREFERRED_NN_SERVER(YES). If it finds one\n"
    "it will keep that link active. If you only have one link defined, it will\n"
    "pick it to keep active, even if it isn't marked as PREFERRED.\n\n"
    "Your other choice is to pass TETHRA a list of link names that you want \n"
    "kept active. It will only pay attention to those links. If you type\n"
    "TETHRA *  it will try to keep all your defined links active.\n\n"
    "No matter which links are selected, TETHRA wakes up, checks\n"
    "the links, tries to reactivate any that need it and then goes back\n"
    "to sleep.\n\n"
    "Format:\n"
    "  TETHRA\n"
    "     ?       - gives help for TETHRA\n"
    "     /Tn     - check the links every n seconds (default is 10)\n"
    "     /Wn     - wait n seconds before attempting to restart a lost link\n"
    "               (default is 30)\n"
    "     /Rn     - retry the Query command n times before giving up\n"
    "               (default is 6)\n"
    "     /Q      - don't beep when links go up or down\n"
    "     /O      - watch the links given, but one at a time, in order\n"
    "               As long as one link is up, TETHRA won't bother with the rest\n"
    "     *       - keep up all defined links\n"
    "     name(s) - the names of one or more links to keep active\n\n"
)

NOT_RUNNING = "\nQuery failed: the Vantrel is not running\n"
QUERY_FAILED_EXIT = "ERROR: The Query command failed, TETHRA is exiting."
RESTARTER_ENDED = "TETHRA's restarter has ended, TETHRA is exiting.\n"
BUG_0001 = "TETHRA has a bug, please report bug 0001\n"
ALL_LINKS = "TETHRA is keeping up all defined links.\n"
NO_MATCH_ERROR = (
    "ERROR: You gave TETHRA a set of parameters that it thinks are a list of links\n"
    "to keep active.  TETHRA could not match your list to any links defined.\n\n"
)
ORDERED_TOO_FEW_FOUND_ERROR = (
    "ERROR: TETHRA was not able to find at least two valid link names in the list\n"
    "you specified. You must have at least two for the /O option.\n\n"
)
NO_DEFAULT_LINK_ERROR = (
    "ERROR: You did not specify any parameters on the TETHRA command and \n\n"
    "  1) No link was specified as PREFERRED_NN_SERVER(YES)\n"
    "  2) You either had no link definitions or you had more than one\n"
    "     and TETHRA could not guess which one to keep up.\n\n"
)


def name8(name):
    """A link name as TETHRA prints it: upper case, blank padded to 8."""
    return name.upper().ljust(8)


def state_line(name, state):
    return "Link %s is %s\n" % (name8(name), state)


def not_defined(name):
    return "Link %s is not defined\n" % name8(name)


def lost(name):
    return "- Lost link %s at %s\n" % (name8(name), TS)


def reconnected(name):
    return "- Reconnected link %s at %s\n" % (name8(name), TS)


def attempting(name):
    return "Attempting to restart link %s\n" % name8(name)


def retry(times):
    return "TETHRA will retry %d times\n" % times


def query_failed(primary, secondary):
    return "Query failed: %04X %08X\n" % (primary, secondary)
