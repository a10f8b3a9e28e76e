// ServerPGMEngine: the process's one engine, logging into Java through PGMLog.
package spindrel.pgm;

/**
 * The engine of this process. Set defaults, call {@link #init()} (which
 * starts the engine's own thread), create senders and receivers, and call
 * {@link #close()} at the end; the engine may then be started again.
 * Log lines go to {@link PGMLog#print(String)}.
 */
public final class ServerPGMEngine {
    static {
        Library.load();
    }

    private ServerPGMEngine() {}

    /**
     * Loads the native library. Kept for programs written for the original
     * start sequence; every class of this package loads the library itself.
     */
    public static void initDll() {
        Library.load();
    }

    /**
     * Sets the engine-wide default of a parameter, by name.
     *
     * @param name the parameter name (short or long form, any case)
     * @param value its value (not negative)
     * @throws PGMException when the name is unknown or the value refused
     */
    public static native void setParamDefault(String name, int value) throws PGMException;

    /**
     * Sets the engine-wide default of a parameter from its text (sizes may
     * carry suffixes).
     *
     * @param name the parameter name
     * @param value its text
     * @throws PGMException when the name is unknown or the text refused
     */
    public static native void setStringParamDefault(String name, String value) throws PGMException;

    /**
     * The engine-wide default of a parameter.
     *
     * @param name the parameter name
     * @return its value
     * @throws PGMException when the name is unknown
     */
    public static native long getParamDefault(String name) throws PGMException;

    /**
     * Reads engine keywords and defaults from a configuration file.
     *
     * @param path the file ("pgm.conf" when empty)
     * @throws PGMException when the file cannot be read or holds an error
     */
    public static native void readConfigurationFile(String path) throws PGMException;

    /**
     * Starts the engine and its loop thread; log lines go to PGMLog.
     *
     * @throws PGMException when the engine is already running or cannot start
     */
    public static native void init() throws PGMException;

    /**
     * Runs the engine loop on the calling thread until it is woken (the
     * engine's own thread runs it anyway).
     *
     * @throws PGMException when the engine is not running
     */
    public static native void process() throws PGMException;

    /**
     * Stops the loop thread and closes the engine with every session. Threads
     * blocked in {@link PGMSender#send(byte[])} get a PGMException.
     *
     * @throws PGMException when closing fails
     */
    public static native void close() throws PGMException;
}
