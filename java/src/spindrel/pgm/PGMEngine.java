// PGMEngine: the process's one engine, logging into the file ../logs/pgm.log.
package spindrel.pgm;

/**
 * The same engine as {@link ServerPGMEngine}, for receiving programs: its log
 * goes to the file "../logs/pgm.log" (relative to the working directory,
 * rewritten at the first line) instead of Java, and its loop thread yields
 * the processor after every pass.
 */
public final class PGMEngine {
    static {
        Library.load();
    }

    private PGMEngine() {}

    /** Loads the native library; see {@link ServerPGMEngine#initDll()}. */
    public static void initDll() {
        Library.load();
    }

    /**
     * See {@link ServerPGMEngine#setParamDefault(String, int)}.
     *
     * @param name the parameter name
     * @param value its value
     * @throws PGMException when refused
     */
    public static void setParamDefault(String name, int value) throws PGMException {
        ServerPGMEngine.setParamDefault(name, value);
    }

    /**
     * See {@link ServerPGMEngine#setStringParamDefault(String, String)}.
     *
     * @param name the parameter name
     * @param value its text
     * @throws PGMException when refused
     */
    public static void setStringParamDefault(String name, String value) throws PGMException {
        ServerPGMEngine.setStringParamDefault(name, value);
    }

    /**
     * See {@link ServerPGMEngine#getParamDefault(String)}.
     *
     * @param name the parameter name
     * @return its value
     * @throws PGMException when the name is unknown
     */
    public static long getParamDefault(String name) throws PGMException {
        return ServerPGMEngine.getParamDefault(name);
    }

    /**
     * See {@link ServerPGMEngine#readConfigurationFile(String)}.
     *
     * @param path the file
     * @throws PGMException when it cannot be read
     */
    public static void readConfigurationFile(String path) throws PGMException {
        ServerPGMEngine.readConfigurationFile(path);
    }

    /**
     * Starts the engine and its loop thread; log lines go to ../logs/pgm.log.
     *
     * @throws PGMException when the engine is already running or cannot start
     */
    public static native void init() throws PGMException;

    /**
     * See {@link ServerPGMEngine#process()}.
     *
     * @throws PGMException when the engine is not running
     */
    public static void process() throws PGMException {
        ServerPGMEngine.process();
    }

    /**
     * See {@link ServerPGMEngine#close()}.
     *
     * @throws PGMException when closing fails
     */
    public static void close() throws PGMException {
        ServerPGMEngine.close();
    }
}
