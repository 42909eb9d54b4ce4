-- 1024 words of 20 bits, loaded from Romfile.HEX in the folder the
-- simulation (or synthesis) runs in: one word a line, five hex digits.
-- The read is clocked, as block memories read.
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;
use std.textio.all;

entity rom is
    port (
        clk  : in  std_logic;
        addr : in  std_logic_vector(9 downto 0);
        data : out std_logic_vector(19 downto 0)
    );
end entity;

architecture rtl of rom is
    type rom_array is array (0 to 1023) of std_logic_vector(19 downto 0);

    -- One word a line: readline takes the line, hread its five hex digits.
    -- The CR of a CR LF line end is dropped by readline or, where a tool
    -- keeps it, left unread after the word.
    impure function load(file_name : string) return rom_array is
        file listing       : text open read_mode is file_name;
        variable text_line : line;
        variable good      : boolean;
        variable words     : rom_array;
    begin
        for i in words'range loop
            assert not endfile(listing)
                report file_name & " ends before word " & integer'image(i)
                severity failure;
            readline(listing, text_line);
            hread(text_line, words(i), good);
            assert good
                report file_name & " line " & integer'image(i + 1) & " is not a 20-bit hex word"
                severity failure;
        end loop;
        return words;
    end function;

    constant words : rom_array := load("Romfile.HEX");
begin
    process (clk)
    begin
        if rising_edge(clk) then
            data <= words(to_integer(unsigned(addr)));
        end if;
    end process;
end architecture;
