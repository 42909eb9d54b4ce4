-- Reads all 1024 words of the ROM and compares each with a reference
-- listing of the same format, named by the generic expected_file (by
-- default Romfile.HEX.expected, the example's expected listing, for a run
-- from examples/).  Shows the first ten words that differ, then one line,
-- PASS or FAIL; std.env.finish ends the run with exit status 0 or 1.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use std.textio.all;

entity rom_tb is
    generic (expected_file : string := "Romfile.HEX.expected");
end entity;

architecture sim of rom_tb is
    signal clk  : std_logic := '0';
    signal addr : std_logic_vector(9 downto 0) := (others => '0');
    signal data : std_logic_vector(19 downto 0);
begin
    dut : entity work.rom port map (clk => clk, addr => addr, data => data);

    clk <= not clk after 5 ns;

    check : process
        file reference : text open read_mode is expected_file;
        variable text_line : line;
        variable expected  : std_logic_vector(19 downto 0);
        variable good      : boolean;
        variable errors    : natural := 0;
    begin
        for i in 0 to 1023 loop
            assert not endfile(reference)
                report "FAIL: " & expected_file & " ends before word " & integer'image(i)
                severity failure;
            readline(reference, text_line);
            hread(text_line, expected, good);
            assert good
                report "FAIL: " & expected_file & " line " & integer'image(i + 1)
                       & " is not a 20-bit hex word"
                severity failure;

            addr <= std_logic_vector(to_unsigned(i, addr'length));
            wait until rising_edge(clk);
            wait for 1 ns;
            if data /= expected then
                if errors < 10 then
                    report "address " & integer'image(i) & ": read " & to_hstring(data)
                           & ", expected " & to_hstring(expected);
                end if;
                errors := errors + 1;
            end if;
        end loop;

        if errors = 0 then
            report "PASS: all 1024 words match " & expected_file;
            std.env.finish(0);
        else
            report "FAIL: " & integer'image(errors) & " of 1024 words differ from "
                   & expected_file;
            std.env.finish(1);
        end if;
        wait;
    end process;
end architecture;
